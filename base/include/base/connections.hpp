#pragma once
// Serves the connections of one listening socket, many at a time, so that a peer that connects and
// then says nothing holds up nobody but itself. Each connection has `limit` from its accept to
// finish; at most `max_open` are open at once, and one more arriving closes the oldest. (A server
// that read one connection at a time could be stalled by any local program that connects and
// waits.)
//
// Thread rules: `serve_connections` runs on the calling thread until `wake` (an eventfd or the read
// end of a pipe) becomes readable or a handler answers `stop`; the handlers run on that thread. The
// listener is not closed; every accepted connection is closed by the time it returns.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace base {

enum class Progress { more, finished, stop };

struct ServeLimits {
  std::size_t max_open = 16;
  std::chrono::milliseconds limit{5000};
  std::size_t read_size = 8192;  // bytes asked for by each read
};

struct ConnectionHandlers {
  // A connection was accepted (non-blocking); false closes it at once. Optional.
  std::function<bool(int fd)> accepted;
  // After each read: every byte the connection has sent so far, and whether it has closed its end.
  // `finished` closes the connection, `more` waits for more bytes, `stop` ends serving. A peer that
  // has closed its end is closed after this call whatever it answers.
  std::function<Progress(int fd, std::string& received, bool peer_closed)> received;
  // A connection is about to be closed before it finished: its limit passed, or a newer one takes
  // its place. Optional.
  std::function<void()> dropped;
  // A system call ("accept", "recv") failed with this errno; serving goes on. Optional.
  std::function<void(std::string_view call, int error)> failed;
};

void serve_connections(int listener, int wake, const ServeLimits& limits, const ConnectionHandlers& handlers);

}  // namespace base
