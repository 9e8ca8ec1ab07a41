/*
 * Starts children in two ways, by spawning a program or by forking the test itself, and turns
 * their ends into one number through shell_status. The capturing runs hand a child with two open
 * pipes to collect, which reads until both close or time runs out and then reaps it. Children left
 * running are returned as a handle or held by RunningChild, whose destructor kills and reaps what
 * is still there.
 */
#include "test_support/child.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

process::EnvList parse_env(const EnvTexts& texts) {
  process::EnvList list;
  for (const auto& t : texts) {
    // Split at the first '=', so "A=b=c" gives A the value "b=c"; a text without one is dropped.
    const auto eq = t.find('=');
    if (eq != std::string::npos) list.emplace_back(t.substr(0, eq), t.substr(eq + 1));
  }
  return list;
}

process::SpawnSpec spec_for(const std::vector<std::string>& argv, const EnvTexts& env, EnvMode mode) {
  if (argv.empty()) throw std::invalid_argument("spawn: no program");
  process::SpawnSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env_overlay = parse_env(env);
  // An empty base leaves the overlay as the child's whole environment.
  if (mode == EnvMode::exact) spec.env_base = process::EnvList{};
  return spec;
}

// Drains both pipes until they close or the deadline passes; then reaps the child, killing it
// first when the deadline passed, so that no test ever waits without a bound.
ChildResult collect(process::Child& child, std::chrono::milliseconds limit) {
  ChildResult result;
  const auto deadline = Clock::now() + limit;
  pollfd fds[2] = {{child.stdout_pipe->get(), POLLIN, 0}, {child.stderr_pipe->get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  bool timed_out = false;
  while (open_count > 0) {
    // Recounted each round from a fixed deadline, so steady output cannot extend the limit. Less
    // than 1 ms left is cut to 0 and counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A pipe closed with nothing left to read may report only POLLHUP; read then returns 0 and
      // the stream is finished.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        // poll skips negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  child.close_pipes();
  if (timed_out) (void)child.kill(SIGKILL);
  auto status = child.wait();
  // A timeout gives -1 whatever status the reaped child had; the output read so far is kept.
  result.status = timed_out || !status ? -1 : shell_status(*status);
  return result;
}

[[noreturn]] void run_body_and_exit(const std::function<int()>& body) {
  int code = 99;
  try {
    code = body();
  } catch (...) {
  }
  // _exit skips the exit handlers and static destructors copied from the test, and with them the
  // stdio flush, so that is done by hand.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

// For example, a death by SIGKILL (9) gives 137.
int shell_status(const process::ExitStatus& status) { return status.code >= 0 ? status.code : 128 + status.signal; }

process::EnvList env_list(const EnvTexts& texts) {
  process::EnvList list = process::current_environment();
  for (auto& [name, value] : parse_env(texts)) {
    auto same = [&name](const process::EnvEntry& e) { return e.first == name; };
    // The last text for a name wins: "A=1" followed by "A=2" leaves A=2.
    if (auto it = std::find_if(list.begin(), list.end(), same); it != list.end()) it->second = value;
    else list.emplace_back(name, value);
  }
  return list;
}

ChildResult run_program(const std::string& program, const std::vector<std::string>& args, const EnvTexts& env,
                        EnvMode mode, std::chrono::milliseconds limit) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto spec = spec_for(argv, env, mode);
  spec.stdin_mode = process::Stdio::null;
  auto child = process::spawn(spec);
  if (!child) throw std::runtime_error("spawn " + program + ": " + child.error());
  return collect(*child, limit);
}

ChildResult run_in_child(const std::function<int()>& body, std::chrono::milliseconds limit) {
  auto out = process::make_pipe();
  auto err = process::make_pipe();
  if (!out || !err) throw std::runtime_error("pipe failed");
  // Output still buffered in this process would otherwise be written twice, once by the child.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out->write.get(), 1);
    ::dup2(err->write.get(), 2);
    run_body_and_exit(body);
  }
  auto child = process::Child::adopt(pid);
  child.stdout_pipe = std::move(out->read);
  child.stderr_pipe = std::move(err->read);
  // While the parent holds a write end the pipe cannot reach end of file, and collect would wait
  // until its deadline.
  out->write.reset();
  err->write.reset();
  return collect(child, limit);
}

process::Child fork_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) run_body_and_exit(body);
  return process::Child::adopt(pid);
}

std::optional<int> wait_exit(process::Child& child, std::chrono::milliseconds limit) {
  auto status = child.wait_for(limit, 5ms);
  // A failed wait and a child still running both give nothing.
  if (!status || !*status) return std::nullopt;
  return shell_status(**status);
}

RunningChild::RunningChild(const std::vector<std::string>& argv, Options options) {
  auto spec = spec_for(argv, options.env, options.env_mode);
  spec.stdin_mode = options.stdin_mode;
  spec.stdout_mode = options.stdout_mode;
  spec.stderr_mode = options.stderr_mode;
  auto child = process::spawn(spec);
  if (!child) throw std::runtime_error("spawn " + argv.front() + ": " + child.error());
  m_child = std::move(*child);
}

RunningChild::~RunningChild() {
  // Nothing is left to do when there is no child or an earlier wait has already reaped it.
  if (m_child.pid() <= 0 || m_child.reaped()) return;
  m_child.close_pipes();
  (void)m_child.kill(SIGKILL);
  (void)m_child.wait();
}

std::optional<int> RunningChild::wait_for(std::chrono::milliseconds limit) { return wait_exit(m_child, limit); }

void RunningChild::kill(int signal) { (void)m_child.kill(signal); }

}  // namespace test_support
