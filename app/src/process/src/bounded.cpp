/*
 * Runs a program under one deadline that covers both reading its output and waiting for its end.
 * Output is gathered until the pipe ends or time runs out, then the child's status is polled for
 * in the time left. A child still running after that is killed and reaped, and its partial output
 * is dropped.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process/child.hpp"

namespace process {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative timeout as no limit. Less than a millisecond left
// counts as 0.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// 2000 ms gives "2 s", 1500 ms gives "1500 ms".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

std::expected<Captured, std::string> run_capture_for(const std::string& program, const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit) {
  SpawnSpec spec{program, args, {}, std::nullopt, Stdio::null, Stdio::pipe, Stdio::null};
  auto child = spawn(spec);
  if (!child) return std::unexpected(child.error());
  const auto deadline = Clock::now() + limit;
  Captured result;
  char buf[4096];
  // Reads until the child closes its output or the time is up, whichever comes first.
  for (;;) {
    auto left = left_until(deadline);
    if (left.count() == 0) break;
    pollfd fd{child->stdout_pipe->get(), POLLIN, 0};
    int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  child->close_pipes();
  // Even with 0 ms left, wait_for checks once before it looks at the deadline, so a child that has
  // just ended still counts as finished.
  auto status = child->wait_for(left_until(deadline), std::chrono::milliseconds(5));
  if (status && *status) {
    result.status = **status;
    return result;
  }
  (void)child->kill();
  (void)child->wait();
  if (!status) return std::unexpected(status.error());
  return std::unexpected("timed out after " + limit_text(limit));
}

}  // namespace process
