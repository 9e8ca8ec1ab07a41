#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "auth_loopback/loopback.hpp"
#include "base/connections.hpp"
#include "fd_io/fd_io.hpp"
#include "process/fd.hpp"

namespace auth_loopback {

// Shared by the server object (the sign-in task's end) and the serving thread.
struct LoopbackServer::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<CallbackParams> params;
  bool ended = false;  // serving is over; with no params, the channel is closed
  std::atomic<bool> stop{false};
  process::Fd wake;  // an eventfd, written once by shutdown

  void request_stop() {
    if (stop.exchange(true)) return;
    std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  void finish(std::optional<CallbackParams> value) {
    {
      std::lock_guard lock(mutex);
      if (value) params = std::move(value);
      ended = true;
    }
    changed.notify_all();
  }
};

namespace {

using Shared = LoopbackServer::Shared;

void log_line(std::string line) { fd_io::write_line(STDERR_FILENO, std::move(line)); }

std::string system_error(int err) { return std::strerror(err); }

// Writes as much of the answer as the socket takes now: a browser that does not read its answer
// gets what fits, and nobody else waits for it.
void write_answer(int fd, Answer answer) {
  auto bytes = answer_bytes(answer);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the browser went away, or does not read; nothing more to tell it
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
}

void serve(int listener, Shared& shared, std::string_view expected_state, const Options& options) {
  std::optional<CallbackParams> params;
  base::ConnectionHandlers handlers;
  // Only the bytes of a connection's first read count: a request is answered as it first arrives.
  handlers.received = [&](int fd, std::string& bytes, bool) {
    auto handled = handle_request(bytes, expected_state);
    if (handled.wrong_state) log_line("[loopback] callback with another flow's state — answered 400");
    write_answer(fd, handled.answer);
    if (!handled.params) return base::Progress::finished;
    params = std::move(handled.params);
    return base::Progress::stop;
  };
  handlers.dropped = [] { log_line("[loopback] request io err: read"); };
  handlers.failed = [](std::string_view call, int error) {
    log_line((call == "accept" ? "[loopback] accept err: " : "[loopback] request io err: ") + system_error(error));
  };
  base::serve_connections(listener, shared.wake.get(), {options.max_open, options.read_limit, kRequestBuffer},
                          handlers);
  // The listener closes after this: a further connection is refused by the system.
  shared.finish(std::move(params));
}

std::expected<process::Fd, std::string> listen_on_loopback(std::uint16_t& port) {
  process::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(system_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(system_error(errno));
  // A long queue: a crowd of idle connections must not keep the browser from getting in.
  if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(system_error(errno));
  socklen_t length = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    return std::unexpected(system_error(errno));
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::expected<LoopbackServer, LoopbackError> LoopbackServer::bind(std::string expected_state, Options options) {
  std::uint16_t port = 0;
  auto listener = listen_on_loopback(port);
  if (!listener) return std::unexpected(LoopbackError{LoopbackError::Kind::bind, listener.error()});
  auto shared = std::make_shared<Shared>();
  shared->wake = process::Fd(::eventfd(0, EFD_CLOEXEC));
  if (!shared->wake) return std::unexpected(LoopbackError{LoopbackError::Kind::bind, system_error(errno)});

  LoopbackServer server;
  server.m_port = port;
  server.m_redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/auth-callback";
  server.m_shared = shared;
  try {
    server.m_thread = std::thread([listener = std::move(*listener), shared, state = std::move(expected_state),
                                   options]() mutable { serve(listener.get(), *shared, state, options); });
  } catch (const std::system_error& e) {
    return std::unexpected(LoopbackError{LoopbackError::Kind::bind, e.what()});
  }
  return server;
}

LoopbackServer::LoopbackServer(LoopbackServer&& other) noexcept = default;

LoopbackServer& LoopbackServer::operator=(LoopbackServer&& other) noexcept {
  if (this != &other) {
    shutdown();
    if (m_thread.joinable()) m_thread.join();
    m_shared = std::move(other.m_shared);
    m_thread = std::move(other.m_thread);
    m_redirect_uri = std::move(other.m_redirect_uri);
    m_port = other.m_port;
  }
  return *this;
}

LoopbackServer::~LoopbackServer() {
  shutdown();
  if (m_thread.joinable()) m_thread.join();
}

void LoopbackServer::shutdown() {
  if (m_shared) m_shared->request_stop();
}

std::function<void()> LoopbackServer::stopper() const {
  return [weak = std::weak_ptr<Shared>(m_shared)] {
    if (auto shared = weak.lock()) shared->request_stop();
  };
}

std::expected<CallbackParams, LoopbackError> LoopbackServer::wait_callback(std::chrono::milliseconds timeout) {
  if (!m_shared) return std::unexpected(LoopbackError{LoopbackError::Kind::channel_closed, {}});
  std::unique_lock lock(m_shared->mutex);
  bool settled = m_shared->changed.wait_for(lock, timeout, [&] { return m_shared->params || m_shared->ended; });
  if (!settled) return std::unexpected(LoopbackError{LoopbackError::Kind::timeout, {}});
  if (!m_shared->params) return std::unexpected(LoopbackError{LoopbackError::Kind::channel_closed, {}});
  return std::exchange(m_shared->params, std::nullopt).value();
}

}  // namespace auth_loopback
