#pragma once
// An HTTP listener on 127.0.0.1 for tests that need a server of their own: a stand-in proxy, the
// target of a redirect, a page from another origin.

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace test_support {

// Listens on a free port from construction on. Each connection is read up to the end of the
// request's head (at most 2 s and 64 KiB), answered with what the handler returns for that head,
// and closed. The handler runs on the listener's own thread, one connection at a time. Throws
// when no socket can be bound.
class LoopbackListener {
 public:
  using Handler = std::function<std::string(const std::string& head)>;

  explicit LoopbackListener(Handler handler);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return m_port; }
  // "http://127.0.0.1:<port>", without a path.
  std::string url() const;

 private:
  void serve();

  Handler m_handler;
  int m_listen_fd = -1;
  // Written once by the destructor: wakes the thread at once, without a polling interval.
  int m_stop_fd = -1;
  std::uint16_t m_port = 0;
  std::thread m_thread;
};

// The request line of a request head ("GET /path HTTP/1.1").
std::string request_line(const std::string& head);

}  // namespace test_support
