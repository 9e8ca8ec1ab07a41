/*
 * Starts a program with its standard output on a pipe, reads that pipe until it closes or the
 * deadline passes, then reaps the child and returns everything by value. The closing of the pipe,
 * not the exit of the process, marks the run as finished, so a grandchild that still holds the
 * output open keeps the reading going.
 */
#pragma once
// Runs a program with a changed environment and collects its standard output, waiting at most a
// given time (the child is killed when it overruns).

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace commands_testing {

struct ChildResult {
  bool finished = false;  // false: killed at the time limit
  int exit_status = -1;
  std::string out;
  std::chrono::milliseconds took{0};
};

// `env`: variables to set; a nullopt value unsets the variable.
inline ChildResult run_child(const std::vector<std::string>& argv,
                             const std::map<std::string, std::optional<std::string>>& env,
                             std::chrono::milliseconds limit) {
  std::vector<std::string> entries;
  // Inherited variables that env names are left out here, whether they are to be set or unset. The
  // new values are added afterwards, so no name appears twice.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!env.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (value) entries.push_back(name + "=" + *value);
  // These arrays only point into entries and argv, so neither may change before the spawn. argv
  // must not be empty, and args[0] is used as a path, without a PATH search.
  std::vector<char*> envp, args;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int pipefd[2];
  // Close-on-exec keeps both pipe ends out of the program; the dup2 action below gives it a plain
  // copy as descriptor 1.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, so a kill reaches its children
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  auto start = std::chrono::steady_clock::now();
  int spawned = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  ChildResult result;
  if (spawned != 0) {
    ::close(pipefd[0]);
    // finished stays false here as well; this text in out tells a failed start from a timeout.
    result.out = "spawn " + argv[0] + ": " + std::strerror(spawned);
    return result;
  }
  auto deadline = start + limit;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipefd[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the remaining time is worked
    // out again.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    auto n = ::read(pipefd[0], buffer, sizeof buffer);
    if (n <= 0) {
      result.finished = true;
      break;
    }
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  // The negative id addresses the whole process group, which the spawn attributes made equal to
  // the child's pid.
  if (!result.finished) ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A child that was killed or ended by a signal keeps the status -1.
  if (result.finished && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

}  // namespace commands_testing
