/*
 * Starts a child with posix_spawn, writes framed commands to its standard input and cuts its
 * output back into events. The object owns the child and this side's two pipe ends. Bytes read go
 * through a frame reader kept in the object, so a partial frame survives from one call to the
 * next. The waiting methods fix a steady-clock deadline first, so repeated rounds share one limit.
 */
#include "engine_peer/daemon_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

extern char** environ;

namespace engine_peer {

using Clock = std::chrono::steady_clock;

std::expected<std::unique_ptr<DaemonProcess>, std::string> DaemonProcess::spawn(
    const std::string& program, const std::map<std::string, std::string>& env, const std::string& stderr_path) {
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 puts on 0 and 1
  // stay open across exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<std::string> vars;
  // A variable also named in env is left out, so the child gets only the value from env.
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("SVC_") && !env.contains(std::string(*e).substr(0, std::string(*e).find('='))))
      vars.emplace_back(*e);
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once vars is complete, since a later push_back could move the strings.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

  std::unique_ptr<DaemonProcess> p(new DaemonProcess());
  const int rc = ::posix_spawn(&p->pid_, program.c_str(), &actions, nullptr, argv, envp.data());
  // The child's pipe ends are closed next. An out[1] left open here would keep read() from
  // reporting end of output after the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  p->stdin_ = in[1];
  p->stdout_ = out[0];
  // The pipe ends already belong to p, so returning closes them; pid -1 keeps the destructor from
  // signalling anything.
  if (rc != 0) {
    p->pid_ = -1;
    return std::unexpected("cannot start " + program);
  }
  return p;
}

DaemonProcess::~DaemonProcess() {
  if (stdin_ >= 0) ::close(stdin_);
  if (stdout_ >= 0) ::close(stdout_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool DaemonProcess::send(std::string_view command_json) {
  const std::string frame = hud_ipc::encode_frame(command_json);
  return ::write(stdin_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
}

std::optional<std::string> DaemonProcess::next_event(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Buffered frames come first, even with a limit of 0. A failed result ends the call; an empty
    // one means more bytes are needed.
    auto frame = frames_.next();
    if (!frame) return std::nullopt;
    if (*frame) return std::string(**frame);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buf[4096];
    const auto n = ::read(stdout_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    frames_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

bool DaemonProcess::wait_for_event(std::string_view piece, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    auto event = next_event(left);
    if (!event) return false;
    // Events without the piece are consumed, so later calls do not see them.
    if (event->find(piece) != std::string::npos) return true;
  }
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped and its pid may be reused, so the destructor must no longer kill it.
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

}  // namespace engine_peer
