#pragma once
// Child processes started with posix_spawn. Pipes are close-on-exec in the parent; the child gets
// its ends on 0/1/2 only. Signal dispositions are reset to default in the child (the app ignores
// SIGPIPE; a child must not inherit that). Nothing here reaps globally: each Child is waited for by
// its owner, through its own pid, and signalled through its pidfd, so a kill can never reach a
// process that reused the pid after the child was reaped.
//
// A Child dropped before it was reaped (its owner gave up waiting) is killed through its pidfd and
// handed to one reaper thread, so no child outlives its owner and none is left a zombie.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process/env.hpp"
#include "process/fd.hpp"

namespace process {

enum class Stdio { inherit, null, pipe };

struct SpawnSpec {
  std::string program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;
  EnvList env_overlay;  // applied on top of `env_base`
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::pipe;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  std::optional<EnvList> env_base;  // the app's environment when absent
};

// The end of a child: the exit status 0-255, or -1 for a death by signal (and which signal).
struct ExitStatus {
  int code = -1;
  int signal = 0;
  bool operator==(const ExitStatus&) const = default;
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  // Closes what is still attached; a child not yet reaped is killed and reaped in the background.
  ~Child();

  // A child this process started some other way (a fork in tests); pipes are attached by the caller.
  static Child adopt(int pid);

  int pid() const { return m_pid; }
  int pidfd() const { return m_pidfd.get(); }

  std::optional<Fd> stdin_pipe;
  std::optional<Fd> stdout_pipe;
  std::optional<Fd> stderr_pipe;

  // SIGKILL (or `signal`) through the pidfd. Fails once the child has been reaped.
  std::expected<void, std::string> kill(int signal = 9) const;

  // Non-blocking: the status once the child has ended (and reaps it), else nothing.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Non-blocking, leaves the child unreaped so its pid stays reserved until `try_wait` reaps it.
  std::expected<bool, std::string> has_exited() const;
  // Blocks until the child ends.
  std::expected<ExitStatus, std::string> wait();
  // Polls every `step` until `limit`; nothing when the child still runs.
  std::expected<std::optional<ExitStatus>, std::string> wait_for(std::chrono::milliseconds limit,
                                                                 std::chrono::milliseconds step);

  void close_pipes() {
    stdin_pipe.reset();
    stdout_pipe.reset();
    stderr_pipe.reset();
  }

  bool reaped() const { return m_reaped.has_value(); }

 private:
  friend std::expected<Child, std::string> spawn(const SpawnSpec& spec);
  friend void reap_when_done(Child child);
  // Hands a child not yet reaped to the reaper, killing it first when `kill`; leaves this empty.
  void hand_to_reaper(bool kill) noexcept;
  int m_pid = -1;
  Fd m_pidfd;
  std::optional<ExitStatus> m_reaped;
};

// Starts the program. The error is the system's text (the caller adds its own prefix).
std::expected<Child, std::string> spawn(const SpawnSpec& spec);

// Lets a child that is meant to outlive the call (a settings window) run on, and reaps it once it
// ends, on the reaper thread.
void reap_when_done(Child child);

// Runs a program to its end with stdin from /dev/null and collects its standard output.
struct Captured {
  ExitStatus status;
  std::string out;
};
std::expected<Captured, std::string> run_capture(const std::string& program, const std::vector<std::string>& args);

// As run_capture, with standard error discarded and the whole run bounded: a child still running
// at `limit` is killed and reaped, and the error says "timed out after <limit>".
std::expected<Captured, std::string> run_capture_for(const std::string& program, const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit);

// Signals a process by pid through a pidfd opened for it, so that a pid seen earlier is checked to
// still exist when it is signalled. Fails with the system's text.
std::expected<void, std::string> signal_pid(int pid, int signal);

}  // namespace process
