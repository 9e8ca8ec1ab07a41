#include "process/child.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace process {
namespace {

std::string sys_error(int err) { return std::strerror(err); }

// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++; the system calls are stable.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_via_pidfd(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

ExitStatus decode(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {info.si_status & 0xff, 0};
  return {-1, info.si_status};
}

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

// Sets up one of the child's standard streams; returns the parent's end for a pipe.
std::expected<std::optional<Fd>, std::string> plan_stream(SpawnAttrs& s, Stdio mode, int target,
                                                           std::vector<Fd>& child_ends) {
  if (mode == Stdio::inherit) return std::optional<Fd>{};
  if (mode == Stdio::null) {
    int flags = target == 0 ? O_RDONLY : O_WRONLY;
    if (int err = posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", flags, 0))
      return std::unexpected(sys_error(err));
    return std::optional<Fd>{};
  }
  auto pipe = make_pipe();
  if (!pipe) return std::unexpected(pipe.error());
  Fd& child_end = target == 0 ? pipe->read : pipe->write;
  Fd& parent_end = target == 0 ? pipe->write : pipe->read;
  // dup2 clears close-on-exec on the copy only: the child keeps exactly 0/1/2.
  if (int err = posix_spawn_file_actions_adddup2(&s.actions, child_end.get(), target))
    return std::unexpected(sys_error(err));
  child_ends.push_back(std::move(child_end));
  return std::optional<Fd>{std::move(parent_end)};
}

}  // namespace

Child Child::adopt(int pid) {
  Child child;
  child.m_pid = pid;
  child.m_pidfd = Fd(open_pidfd(pid));
  if (child.m_pidfd) ::fcntl(child.m_pidfd.get(), F_SETFD, FD_CLOEXEC);
  return child;
}

std::expected<void, std::string> Child::kill(int signal) const {
  if (m_reaped) return std::unexpected(std::string("process already reaped"));
  if (m_pidfd) {
    if (send_via_pidfd(m_pidfd.get(), signal) != 0) return std::unexpected(sys_error(errno));
    return {};
  }
  // No pidfd (very old kernel): the pid is still ours because we have not reaped it.
  if (::kill(m_pid, signal) != 0) return std::unexpected(sys_error(errno));
  return {};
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
  SpawnAttrs s;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<Fd> child_ends;
  Child child;
  auto in = plan_stream(s, spec.stdin_mode, 0, child_ends);
  if (!in) return std::unexpected(in.error());
  auto out = plan_stream(s, spec.stdout_mode, 1, child_ends);
  if (!out) return std::unexpected(out.error());
  auto err = plan_stream(s, spec.stderr_mode, 2, child_ends);
  if (!err) return std::unexpected(err.error());
  // Descriptors some other code opened without close-on-exec must not leak into the child either.
  if (int e = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) return std::unexpected(sys_error(e));
  if (spec.cwd)
    if (int e = posix_spawn_file_actions_addchdir_np(&s.actions, spec.cwd->c_str())) return std::unexpected(sys_error(e));

  std::vector<std::string> args{spec.program};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = overlay_environment(spec.env_base ? *spec.env_base : current_environment(), spec.env_overlay);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  bool search = spec.program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, spec.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data())
                  : posix_spawn(&pid, spec.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(sys_error(rc));

  child = Child::adopt(pid);
  child.stdin_pipe = std::move(*in);
  child.stdout_pipe = std::move(*out);
  child.stderr_pipe = std::move(*err);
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
