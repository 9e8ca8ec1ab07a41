#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "auth_loopback/loopback.hpp"
#include "fd_io/fd_io.hpp"
#include "process/fd.hpp"

namespace auth_loopback {

// Shared by the server object (the sign-in task's end) and the accept thread.
struct LoopbackServer::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<CallbackParams> params;
  bool ended = false;  // the accept loop is over; with no params, the channel is closed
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

enum class Ready { yes, timed_out, woken, failed };

// Waits for `fd` to become readable, or for the shutdown eventfd, at most `limit`.
Ready wait_readable(int fd, int wake, std::chrono::milliseconds limit) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::failed;
    if (fds[1].revents) return Ready::woken;
    if (n == 0) return Ready::timed_out;
    return Ready::yes;
  }
}

void write_answer(int fd, Answer answer) {
  auto bytes = answer_bytes(answer);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the browser went away; nothing to tell it
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
}

// Serves one connection; the callback when it carried one.
std::optional<CallbackParams> serve_connection(process::Fd connection, const Shared& shared,
                                               std::string_view expected_state, const Options& options) {
  switch (wait_readable(connection.get(), shared.wake.get(), options.read_limit)) {
    case Ready::yes: break;
    case Ready::timed_out: log_line("[loopback] request io err: read"); return std::nullopt;
    case Ready::woken: return std::nullopt;
    case Ready::failed: log_line("[loopback] request io err: " + system_error(errno)); return std::nullopt;
  }
  char buffer[kRequestBuffer];
  ssize_t n;
  do n = ::recv(connection.get(), buffer, sizeof buffer, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    log_line("[loopback] request io err: " + system_error(errno));
    return std::nullopt;
  }
  auto handled = handle_request(std::string_view(buffer, static_cast<std::size_t>(n)), expected_state);
  if (handled.wrong_state) log_line("[loopback] callback with another flow's state — answered 400");
  write_answer(connection.get(), handled.answer);
  return std::move(handled.params);
}

void accept_loop(process::Fd listener, std::shared_ptr<Shared> shared, std::string expected_state, Options options) {
  while (!shared->stop.load()) {
    auto ready = wait_readable(listener.get(), shared->wake.get(), options.accept_poll);
    if (ready == Ready::woken) break;
    if (ready == Ready::timed_out) continue;
    int fd = ready == Ready::yes ? ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (fd < 0) {
      if (errno == EINTR) continue;
      log_line("[loopback] accept err: " + system_error(errno));
      // A persistent failure (out of descriptors) must not spin: look again a little later.
      wait_readable(-1, shared->wake.get(), std::chrono::milliseconds(100));
      continue;
    }
    if (auto params = serve_connection(process::Fd(fd), *shared, expected_state, options)) {
      // The listener closes here: a further connection is refused by the system.
      shared->finish(std::move(params));
      return;
    }
  }
  shared->finish(std::nullopt);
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
  if (::listen(fd.get(), 8) != 0) return std::unexpected(system_error(errno));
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
    server.m_thread = std::thread(accept_loop, std::move(*listener), shared, std::move(expected_state), options);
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
