/*
 * Runs a single-threaded poll loop over a listener, a wake descriptor and the accepted
 * connections. Each pass drops expired connections, waits, serves those that are ready, then
 * accepts at most one newcomer. The deque stays in accept order and each connection gets the same
 * limit, so its front is both the oldest and the next to expire; the timeout and the eviction rely
 * on this. Open owns its descriptor, so destroying an entry closes the connection.
 */
#include "base/connections.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

// One accepted connection; closes its descriptor when it goes.
struct Open {
  int fd = -1;
  Clock::time_point deadline;
  std::string received;

  Open(int f, Clock::time_point d) : fd(f), deadline(d) {}
  // Leaves -1 behind so that the source's destructor does not close the descriptor that has moved
  // here.
  Open(Open&& o) noexcept : fd(std::exchange(o.fd, -1)), deadline(o.deadline), received(std::move(o.received)) {}
  Open& operator=(Open&& o) noexcept {
    std::swap(fd, o.fd);
    deadline = o.deadline;
    received = std::move(o.received);
    return *this;
  }
  ~Open() {
    if (fd >= 0) ::close(fd);
  }
};

int poll_timeout(const std::deque<Open>& open, Clock::time_point now) {
  // Without connections there is no deadline, and -1 lets poll wait indefinitely.
  if (open.empty()) return -1;
  // Deadlines follow the accept order, so the oldest connection's comes first.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(open.front().deadline - now).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

void drop(const ConnectionHandlers& handlers) {
  if (handlers.dropped) handlers.dropped();
}

void fail(const ConnectionHandlers& handlers, std::string_view call, int error) {
  if (handlers.failed) handlers.failed(call, error);
}

// Reads what one ready connection has sent; whether it stays open, or serving ends.
enum class After { keep, close, stop };

After read_from(Open& conn, const ServeLimits& limits, const ConnectionHandlers& handlers) {
  // New bytes go behind those already held, then the string shrinks to what arrived: 100 held and
  // 20 read at the default read_size takes it from 100 to 8292 to 120.
  auto before = conn.received.size();
  conn.received.resize(before + limits.read_size);
  ssize_t n;
  do n = ::recv(conn.fd, conn.received.data() + before, limits.read_size, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    conn.received.resize(before);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return After::keep;
    fail(handlers, "recv", errno);
    return After::close;
  }
  conn.received.resize(before + static_cast<std::size_t>(n));
  bool peer_closed = n == 0;
  switch (handlers.received(conn.fd, conn.received, peer_closed)) {
    case Progress::stop: return After::stop;
    case Progress::finished: return After::close;
    case Progress::more: return peer_closed ? After::close : After::keep;
  }
  return After::close;
}

// Waits until `wake` fires or `pause` passes; true when it fired.
bool woken_within(int wake, std::chrono::milliseconds pause) {
  pollfd p{wake, POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, static_cast<int>(pause.count()));
  while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace

void serve_connections(int listener, int wake, const ServeLimits& limits, const ConnectionHandlers& handlers) {
  std::deque<Open> open;
  std::vector<pollfd> fds;
  for (;;) {
    auto now = Clock::now();
    while (!open.empty() && open.front().deadline <= now) {
      drop(handlers);
      open.pop_front();
    }
    fds.assign({{listener, POLLIN, 0}, {wake, POLLIN, 0}});
    for (const auto& conn : open) fds.push_back({conn.fd, POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), poll_timeout(open, now));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(handlers, "poll", errno);
    // Tested before any connection is served, so a wake ends serving even when data is waiting.
    if (fds[1].revents) return;

    // Connections that have spoken are served before a newcomer can push the oldest out.
    std::deque<Open> kept;
    for (std::size_t i = 0; i < open.size(); ++i) {
      // Entries 0 and 1 are the listener and wake, so open[i] belongs to fds[i + 2]. Hang-ups and
      // errors also set revents and are left for recv to report.
      if (!fds[i + 2].revents) {
        kept.push_back(std::move(open[i]));
        continue;
      }
      switch (read_from(open[i], limits, handlers)) {
        case After::stop: return;
        case After::close: break;
        case After::keep: kept.push_back(std::move(open[i])); break;
      }
    }
    open = std::move(kept);

    if (!fds[0].revents) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      fail(handlers, "accept", errno);
      // A lasting failure (out of descriptors) must not spin: look again a little later.
      if (woken_within(wake, std::chrono::milliseconds(100))) return;
      continue;
    }
    Open conn(fd, Clock::now() + limits.limit);
    // A refused newcomer is closed by conn's destructor, before the eviction below, so it costs no
    // older connection its place.
    if (handlers.accepted && !handlers.accepted(fd)) continue;
    // With max_open at 16, a seventeenth connection closes the one at the front.
    if (open.size() >= limits.max_open) {
      drop(handlers);
      open.pop_front();
    }
    open.push_back(std::move(conn));
  }
}

}  // namespace base
