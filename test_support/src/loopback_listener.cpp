#include "test_support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {

namespace {

constexpr int kHeadWaitMs = 2000;
constexpr std::size_t kHeadLimit = 64 * 1024;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

// The request's head, or as much of it as came within the limits.
std::string read_head(int fd) {
  std::string head;
  char buf[4096];
  // The size is checked before each read, so the head can pass the limit by up to one buffer, and
  // it may carry the first bytes of a body.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kHeadLimit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kHeadWaitMs) != 1) break;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away: nothing to tell it
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

LoopbackListener::LoopbackListener(Handler handler) : m_handler(std::move(handler)) {
  m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen_fd < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed port asks the system for a free one; getsockname() then writes the chosen port into
  // addr.
  if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen_fd, 16) != 0 ||
      ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(m_listen_fd);
    fail("loopback listener");
  }
  m_port = ntohs(addr.sin_port);
  m_stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (m_stop_fd < 0) {
    ::close(m_listen_fd);
    fail("eventfd");
  }
  m_thread = std::thread([this] { serve(); });
}

LoopbackListener::~LoopbackListener() {
  std::uint64_t one = 1;
  (void)!::write(m_stop_fd, &one, sizeof one);
  // Joined before the descriptors are closed, because serve() polls both of them.
  m_thread.join();
  ::close(m_stop_fd);
  ::close(m_listen_fd);
}

std::string LoopbackListener::url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void LoopbackListener::serve() {
  for (;;) {
    pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int peer = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    send_all(peer, m_handler(read_head(peer)));
    ::close(peer);
  }
}

// Without a line end, find() gives npos and the whole text is returned.
std::string request_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

}  // namespace test_support
