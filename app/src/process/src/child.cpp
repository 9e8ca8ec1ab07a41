#include "process/child.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "process/find_program.hpp"

namespace process {
namespace {

std::string sys_error(int err) { return std::strerror(err); }

// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++; the system calls are stable.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_via_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

ExitStatus decode(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {info.si_status & 0xff, 0};
  return {-1, info.si_status};
}

// Unreaped, a child keeps its pid, and a group leader its group's id, so neither can name another
// process yet.
std::expected<void, std::string> send_signal(int pid, int pidfd, bool group, int signal) {
  int rc = group ? ::kill(-pid, signal) : pidfd >= 0 ? send_via_pidfd(pidfd, signal) : ::kill(pid, signal);
  if (rc != 0) return std::unexpected(sys_error(errno));
  return {};
}

constexpr int kInherit = -1;
constexpr int kDevNull = -2;

// The child's three standard streams: what each becomes in the child (a descriptor to put there,
// /dev/null, or the app's own), and the parent's ends of the pipes.
struct Streams {
  int child_fd[3] = {kInherit, kInherit, kInherit};
  std::vector<Fd> child_ends;  // closed in the parent once the child has started
  std::optional<Fd> parent_end[3];
};

std::expected<Streams, std::string> plan_streams(const SpawnSpec& spec) {
  Streams s;
  const Stdio modes[3] = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    if (modes[target] == Stdio::inherit) continue;
    if (modes[target] == Stdio::null) {
      s.child_fd[target] = kDevNull;
      continue;
    }
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    Fd& child_end = target == 0 ? pipe->read : pipe->write;
    Fd& parent_end = target == 0 ? pipe->write : pipe->read;
    s.child_fd[target] = child_end.get();
    s.child_ends.push_back(std::move(child_end));
    s.parent_end[target] = std::move(parent_end);
  }
  return s;
}

// The argument and environment texts with their pointer arrays, made before the child starts.
struct CommandLine {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
  explicit CommandLine(const SpawnSpec& spec)
      : args{spec.program},
        env(overlay_environment(spec.env_base ? *spec.env_base : current_environment(), spec.env_overlay)) {
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// posix_spawn's attributes and file actions, destroyed on every path.
struct SpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::expected<pid_t, std::string> start_with_posix_spawn(const SpawnSpec& spec, const Streams& streams,
                                                         CommandLine& line) {
  SpawnAttrs s;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.own_group) {
    posix_spawnattr_setpgroup(&s.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&s.attr, flags);
  for (int target = 0; target < 3; ++target) {
    int fd = streams.child_fd[target];
    int err = 0;
    if (fd == kDevNull)
      err = posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    else if (fd != kInherit)
      // dup2 clears close-on-exec on the copy only: the child keeps exactly 0/1/2.
      err = posix_spawn_file_actions_adddup2(&s.actions, fd, target);
    if (err) return std::unexpected(sys_error(err));
  }
  // Descriptors some other code opened without close-on-exec must not leak into the child either.
  if (int e = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) return std::unexpected(sys_error(e));
  if (spec.cwd)
    if (int e = posix_spawn_file_actions_addchdir_np(&s.actions, spec.cwd->c_str()))
      return std::unexpected(sys_error(e));
  pid_t pid = -1;
  bool search = spec.program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, spec.program.c_str(), &s.actions, &s.attr, line.argv.data(), line.envp.data())
                  : posix_spawn(&pid, spec.program.c_str(), &s.actions, &s.attr, line.argv.data(), line.envp.data());
  if (rc != 0) return std::unexpected(sys_error(rc));
  return pid;
}

// What the child of the fork needs, all made before the fork: between the fork and the exec the
// child makes system calls only, since another thread of the app may hold a lock (the
// allocator's) that nobody would release in the child.
struct ForkPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  const int* stdio = nullptr;
  bool own_group = false;
  bool die_with_starter = false;
  pid_t parent = 0;
  int report = -1;  // close-on-exec: the child writes its errno here when it cannot go on
};

[[noreturn]] void report_and_exit(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void exec_in_child(const ForkPlan& p) {
  if (p.own_group && ::setpgid(0, 0) != 0) report_and_exit(p.report, errno);
  if (p.die_with_starter) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(p.report, errno);
    // The app may have ended between the fork and the line above: nothing would kill us then.
    if (::getppid() != p.parent) ::_exit(127);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) (void)::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    int fd = p.stdio[target];
    if (fd == kInherit) continue;
    if (fd == kDevNull && (fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY)) < 0)
      report_and_exit(p.report, errno);
    if (fd == target) {
      if (::fcntl(fd, F_SETFD, 0) != 0) report_and_exit(p.report, errno);
    } else if (::dup2(fd, target) < 0) {
      report_and_exit(p.report, errno);
    }
  }
  // Only 0/1/2 and the report pipe (closed by the exec) stay open.
  auto report = static_cast<unsigned>(p.report);
  if (report > 3) ::close_range(3, report - 1, 0);
  ::close_range(report + 1, ~0U, 0);
  if (p.cwd && ::chdir(p.cwd) != 0) report_and_exit(p.report, errno);
  ::execve(p.path, p.argv, p.envp);
  report_and_exit(p.report, errno);
}

// Forked by hand where posix_spawn cannot set the child up: the death signal is asked for in the
// child itself. The thread's signals are blocked across the fork, so none of the app's handlers
// runs in the child before it has reset them.
std::expected<pid_t, std::string> start_with_fork(const SpawnSpec& spec, const Streams& streams, CommandLine& line) {
  // posix_spawnp would also search relative PATH entries; this child is started only from a
  // full path or a folder the PATH names in full.
  auto path = find_program(spec.program);
  if (!path) return std::unexpected(sys_error(path.error()));
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
  ForkPlan plan{path->c_str(),      line.argv.data(), line.envp.data(),      spec.cwd ? cwd.c_str() : nullptr,
                streams.child_fd,   spec.own_group,   spec.die_with_starter, ::getpid(),
                report->write.get()};
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = ::_Fork();
  if (pid == 0) exec_in_child(plan);
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return std::unexpected(sys_error(fork_error));
  report->write.reset();
  int child_error = 0;
  auto got = read_exact(report->read.get(), std::as_writable_bytes(std::span(&child_error, 1)));
  if (got && *got == 0) return pid;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
  return std::unexpected(sys_error(got && *got == sizeof child_error ? child_error : EIO));
}

}  // namespace

Child::Child(Child&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      m_pid(std::exchange(other.m_pid, -1)),
      m_pidfd(std::move(other.m_pidfd)),
      m_group(std::exchange(other.m_group, false)),
      m_reaped(std::exchange(other.m_reaped, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    hand_to_reaper(true);
    stdin_pipe = std::move(other.stdin_pipe);
    stdout_pipe = std::move(other.stdout_pipe);
    stderr_pipe = std::move(other.stderr_pipe);
    m_pid = std::exchange(other.m_pid, -1);
    m_pidfd = std::move(other.m_pidfd);
    m_group = std::exchange(other.m_group, false);
    m_reaped = std::exchange(other.m_reaped, std::nullopt);
  }
  return *this;
}

Child::~Child() { hand_to_reaper(true); }

Child Child::adopt(int pid) {
  Child child;
  child.m_pid = pid;
  child.m_pidfd = Fd(open_pidfd(pid));
  if (child.m_pidfd) ::fcntl(child.m_pidfd.get(), F_SETFD, FD_CLOEXEC);
  return child;
}

std::expected<void, std::string> Child::kill(int signal) const {
  if (m_reaped) return std::unexpected(std::string("process already reaped"));
  return send_signal(m_pid, m_pidfd.get(), m_group, signal);
}

std::optional<ChildSignal> Child::signal_handle() const {
  if (m_reaped || m_pid <= 0) return std::nullopt;
  Fd pidfd(m_pidfd ? ::fcntl(m_pidfd.get(), F_DUPFD_CLOEXEC, 0) : -1);
  return ChildSignal(m_pid, std::move(pidfd), m_group);
}

std::expected<void, std::string> ChildSignal::send(int signal) const {
  return send_signal(m_pid, m_pidfd.get(), m_group, signal);
}

std::expected<bool, std::string> Child::has_exited() const {
  if (m_reaped) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return std::unexpected(sys_error(errno));
  return info.si_pid != 0;
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (m_reaped) return m_reaped;
  siginfo_t info{};
  int rc;
  do rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(sys_error(errno));
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  m_reaped = decode(info);
  return m_reaped;
}

std::expected<ExitStatus, std::string> Child::wait() {
  if (m_reaped) return *m_reaped;
  siginfo_t info{};
  int rc;
  do rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(sys_error(errno));
  m_reaped = decode(info);
  return *m_reaped;
}

std::expected<std::optional<ExitStatus>, std::string> Child::wait_for(std::chrono::milliseconds limit,
                                                                      std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto status = try_wait();
    if (!status || *status) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<ExitStatus>{};
    std::this_thread::sleep_for(step);
  }
}

std::expected<Child, std::string> spawn(const SpawnSpec& spec) {
  auto streams = plan_streams(spec);
  if (!streams) return std::unexpected(streams.error());
  CommandLine line(spec);
  auto pid = spec.die_with_starter ? start_with_fork(spec, *streams, line)
                                   : start_with_posix_spawn(spec, *streams, line);
  if (!pid) return std::unexpected(pid.error());
  auto child = Child::adopt(*pid);
  child.m_group = spec.own_group;
  child.stdin_pipe = std::move(streams->parent_end[0]);
  child.stdout_pipe = std::move(streams->parent_end[1]);
  child.stderr_pipe = std::move(streams->parent_end[2]);
  return child;
}

std::expected<Captured, std::string> run_capture(const std::string& program, const std::vector<std::string>& args) {
  SpawnSpec spec{program, args, {}, std::nullopt, Stdio::null, Stdio::pipe, Stdio::null};
  auto child = spawn(spec);
  if (!child) return std::unexpected(child.error());
  Captured result;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(child->stdout_pipe->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  child->close_pipes();
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

std::expected<void, std::string> signal_pid(int pid, int signal) {
  if (pid <= 0) return std::unexpected(std::string("no such process"));
  Fd pidfd(open_pidfd(pid));
  if (!pidfd) return std::unexpected(sys_error(errno));
  if (send_via_pidfd(pidfd.get(), signal) != 0) return std::unexpected(sys_error(errno));
  return {};
}

}  // namespace process
