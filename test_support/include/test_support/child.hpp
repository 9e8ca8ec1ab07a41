#pragma once
// Child processes for tests and benches, all through the app's process module: a program run to
// its end with its output captured, a program left running under a handle that kills and reaps it,
// and a function run in a forked copy of the test (for code that acts on the whole process: the
// descriptors 1 and 2, the environment, process-wide cells). Every wait is bounded.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "process/child.hpp"

namespace test_support {

using namespace std::chrono_literals;

// "NAME=value" texts.
using EnvTexts = std::vector<std::string>;

enum class EnvMode {
  exact,    // the child gets the given variables and nothing else
  overlay,  // the given variables on top of this process's environment
};

struct ChildResult {
  int status = -1;  // the exit status, 128 + the signal after a death by signal, -1 when it had to be
                    // killed at the deadline
  std::string out;  // everything written to the child's standard output
  std::string err;  // everything written to its standard error
};

// The exit status as a shell shows it: the code, or 128 + the signal.
int shell_status(const process::ExitStatus& status);

// Runs `program` to its end (stdin from /dev/null) and collects both output streams; kills it at
// `limit`. Throws when it cannot be started.
ChildResult run_program(const std::string& program, const std::vector<std::string>& args, const EnvTexts& env,
                        EnvMode mode = EnvMode::exact, std::chrono::milliseconds limit = 20s);

// Runs `body` in a forked child whose standard output and error are collected; the child exits with
// the value `body` returns (99 when it throws).
ChildResult run_in_child(const std::function<int()>& body, std::chrono::milliseconds limit = 20s);

// A forked child running `body` with the test's own standard streams, for tests that talk to it
// while it runs. The exit status is `body`'s value (99 when it throws).
process::Child fork_child(const std::function<int()>& body);

// A started program, killed through its pidfd and reaped when the object goes.
class RunningChild {
 public:
  struct Options {
    EnvTexts env;
    EnvMode env_mode = EnvMode::overlay;
    process::Stdio stdin_mode = process::Stdio::null;
    process::Stdio stdout_mode = process::Stdio::inherit;
    process::Stdio stderr_mode = process::Stdio::inherit;
  };
  // Throws when the program cannot be started.
  RunningChild(const std::vector<std::string>& argv, Options options);
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  int pid() const { return m_child.pid(); }
  process::Child& child() { return m_child; }
  // The exit status (as `shell_status` gives it) once the child has ended within `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // Sends `signal` unless the child has been reaped.
  void kill(int signal);

 private:
  process::Child m_child;
};

// Waits for a child at most `limit` (polling every 5 ms) and reaps it; its `shell_status`, or
// nothing while it still runs.
std::optional<int> wait_exit(process::Child& child, std::chrono::milliseconds limit);

// The environment for EnvMode::overlay spawns and spawns of our own: this process's variables
// with `overlay` applied.
process::EnvList env_list(const EnvTexts& texts);

}  // namespace test_support
