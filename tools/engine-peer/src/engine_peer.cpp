/*
 * Accepts WebSocket clients on a loopback port, records what they send and misbehaves as the mode
 * asks. One I/O thread runs a coroutine per connection: serve() picks up the mode, serve_upgrade()
 * reads the HTTP request and serve_ws() records messages until the connection ends. Records are
 * changed under a mutex and announced through a condition variable, on which wait_until() sleeps.
 * Sends go the other way: act() posts to the I/O thread, which alone touches the streams, and
 * waits for the outcome.
 */
#include "engine_peer/engine_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace engine_peer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Makes an awaited operation report failure in ec instead of throwing. The variable must live
// until the await completes.
auto with(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

enum class Action { text, close, drop };
using ActionDone = std::function<void(bool)>;
using Actor = std::function<void(Action, std::shared_ptr<std::string>, ActionDone)>;

}  // namespace

struct EnginePeer::State {
  // Declared in this order so the I/O context (and the connections it still holds) goes before the
  // TLS context their streams use, and the acceptor goes before the I/O context.
  std::optional<ssl::context> tls;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;

  unsigned http_status = 403;
  mutable std::mutex m;
  mutable std::condition_variable changed;
  Mode mode = Mode::accept;
  std::size_t accepts = 0;
  std::vector<Connection> connections;
  // Each entry refers to a stream inside a running coroutine, so it is usable only while that
  // coroutine is in serve_ws().
  std::vector<Actor> actors;  // I/O thread only; parallel to `connections`, empty once closed

  // Changes shared records under the lock, then wakes the waiters after releasing it, so they do
  // not wake only to block on the mutex.
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(m);
      f();
    }
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  // By reference: g++ 12 mishandles class-type arguments made inside a co_await expression.
  template <class Next>
  asio::awaitable<void> serve_upgrade(Next& next, Mode mode);
  template <class Ws>
  asio::awaitable<void> serve_ws(Ws& ws, const std::string& target, Mode mode);
  bool act(Action action, std::string text);
};

namespace {

// Reads until the first error, end of stream included, so a connection that is never answered
// still ends when the client leaves.
template <class Stream>
asio::awaitable<void> read_and_discard(Stream& s) {
  std::array<char, 16384> chunk;
  boost::system::error_code ec;
  while (!ec) co_await s.async_read_some(asio::buffer(chunk), with(ec));
}

}  // namespace

asio::awaitable<void> EnginePeer::State::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(with(ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    // Each connection runs as its own coroutine, so a stalled client does not hold up the next
    // accept.
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> EnginePeer::State::serve(tcp::socket socket) {
  Mode current;
  // The mode is copied together with the count, so a connection keeps the mode it was accepted
  // under even if set_mode() runs later.
  update([&] {
    ++accepts;
    current = mode;
  });
  if (current == Mode::stall) {
    // The connection counts in tcp_accepts() but gets no entry in connections(), which is filled
    // only after a completed upgrade.
    co_await read_and_discard(socket);
    co_return;
  }
  beast::tcp_stream tcp_stream(std::move(socket));
  if (!tls) {
    co_await serve_upgrade(tcp_stream, current);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), *tls);
  boost::system::error_code ec;
  co_await tls_stream.async_handshake(ssl::stream_base::server, with(ec));
  if (!ec) co_await serve_upgrade(tls_stream, current);
}

template <class Next>
asio::awaitable<void> EnginePeer::State::serve_upgrade(Next& next, Mode current) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  boost::system::error_code ec;
  co_await http::async_read(next, buffer, request, with(ec));
  if (ec) co_return;
  if (current == Mode::http_error) {
    http::response<http::string_body> response{static_cast<http::status>(http_status), request.version()};
    response.body() = "refused by the engine peer";
    response.keep_alive(false);
    response.prepare_payload();
    // No explicit close is needed afterwards: returning ends serve(), and the stream it owns
    // closes the socket.
    co_await http::async_write(next, response, with(ec));
    co_return;
  }
  // The WebSocket layer only refers to the stream, which serve() keeps alive while it awaits this
  // coroutine.
  websocket::stream<Next&> ws(next);
  co_await ws.async_accept(request, with(ec));
  if (ec) co_return;
  const std::string target(request.target());
  co_await serve_ws(ws, target, current);
}

template <class Ws>
asio::awaitable<void> EnginePeer::State::serve_ws(Ws& ws, const std::string& target, Mode current) {
  // An index is kept rather than a reference, because push_back for a later client may move the
  // elements. Entries are never removed, so the index stays valid.
  std::size_t index = 0;
  update([&] {
    index = connections.size();
    connections.push_back(Connection{target, {}, false, false});
  });
  actors.resize(index + 1);
  actors[index] = [&ws](Action action, std::shared_ptr<std::string> text, ActionDone done) {
    switch (action) {
      case Action::text:
        ws.text(true);
        // The handler holds text because the buffer does not own its bytes, and act() may have
        // given up before the write ends.
        ws.async_write(asio::buffer(*text), [text, done](boost::system::error_code ec, std::size_t) { done(!ec); });
        break;
      case Action::close:
        ws.async_close(websocket::close_code::normal, [done](boost::system::error_code ec) { done(!ec); });
        break;
      case Action::drop:
        // Closing the lowest layer skips both the WebSocket and the TLS goodbye. The pending read
        // then fails, which ends serve_ws().
        beast::get_lowest_layer(ws).socket().close();
        done(true);
        break;
    }
  };
  // Runs from within reads on ws. Beast answers the ping itself; this only records it.
  ws.control_callback([this, index](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::ping) return;
    update([&] { connections[index].messages.push_back({Message::Kind::ping, {}, payload.size(), wall_us()}); });
  });

  if (current == Mode::silent) {
    // Reading below the WebSocket layer leaves frames unparsed: pings get no pong, and no messages
    // are recorded.
    co_await read_and_discard(ws.next_layer());
  } else {
    beast::flat_buffer data;
    bool closed_once = false;
    for (;;) {
      boost::system::error_code ec;
      co_await ws.async_read(data, with(ec));
      if (ec) {
        // This error means a proper closing handshake; a cut TCP connection gives another one and
        // leaves the flag false.
        if (ec == websocket::error::closed) update([&] { connections[index].close_frame_received = true; });
        break;
      }
      const bool text = ws.got_text();
      update([&] {
        Message message{text ? Message::Kind::text : Message::Kind::binary, {}, data.size(), wall_us()};
        (text ? message.text : message.bytes) = beast::buffers_to_string(data.data());
        connections[index].messages.push_back(std::move(message));
      });
      // Without this the next read would append: after ab, a message c would be recorded as abc.
      data.consume(data.size());
      if (current == Mode::close_after_hello && text && !closed_once) {
        closed_once = true;
        // Sends the close frame and waits for the client's. The next read then fails and leaves
        // the loop.
        co_await ws.async_close(websocket::close_code::normal, with(ec));
        if (ec) break;
      }
    }
  }
  // Cleared before ended is announced, so whoever sees the flag can no longer have act() pick this
  // connection, whose stream is about to go.
  actors[index] = nullptr;
  update([&] { connections[index].ended = true; });
}

// Runs the action on the newest connection still open. The result is false when there is none,
// when the operation fails or when it takes over 5 s. It must not be called on the I/O thread,
// which would then wait for itself.
bool EnginePeer::State::act(Action action, std::string text) {
  // Shared, because after a timeout the posted handler may still set the value.
  auto result = std::make_shared<std::promise<bool>>();
  auto future = result->get_future();
  auto message = std::make_shared<std::string>(std::move(text));
  asio::post(io, [this, action, message, result] {
    for (auto it = actors.rbegin(); it != actors.rend(); ++it) {
      if (*it) {
        (*it)(action, message, [result](bool ok) { result->set_value(ok); });
        return;
      }
    }
    result->set_value(false);
  });
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
  return future.get();
}

std::vector<ReceivedFrame> frames_of(const Connection& c) {
  std::vector<ReceivedFrame> frames;
  std::optional<std::uint64_t> seq;
  std::optional<std::int64_t> captured_at;
  // A mark is used up by the first binary message after it. With a mark of seq 7 followed by two
  // binaries, the first gets 7 and the second none. Pings and other texts in between leave the
  // mark pending, and a second mark replaces it.
  for (const auto& m : c.messages) {
    if (m.kind == Message::Kind::text) {
      // With exceptions off, text that is not JSON gives a discarded value, which is no object and
      // so is skipped.
      auto json = nlohmann::json::parse(m.text, nullptr, false);
      if (json.is_object() && json.value("type", "") == "audio_mark") {
        seq = json.value("seq", std::uint64_t{0});
        captured_at = json.value("captured_at", std::int64_t{0});
      }
    } else if (m.kind == Message::Kind::binary) {
      frames.push_back({m.size, m.received_us, seq, captured_at});
      seq.reset();
      captured_at.reset();
    }
  }
  return frames;
}

std::vector<std::string> texts_of(const Connection& c) {
  std::vector<std::string> texts;
  for (const auto& m : c.messages)
    if (m.kind == Message::Kind::text) texts.push_back(m.text);
  return texts;
}

std::expected<std::unique_ptr<EnginePeer>, std::string> EnginePeer::start(PeerOptions options) {
  auto state = std::make_shared<State>();
  state->mode = options.mode;
  state->http_status = options.http_status;
  boost::system::error_code ec;
  if (options.tls) {
    state->tls.emplace(ssl::context::tls_server);
    state->tls->use_certificate_chain(asio::buffer(options.tls->server_cert_pem), ec);
    if (!ec) state->tls->use_private_key(asio::buffer(options.tls->server_key_pem), ssl::context::pem, ec);
    if (ec) return std::unexpected("engine peer TLS setup: " + ec.message());
  }
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  state->acceptor.open(local.protocol(), ec);
  if (!ec) state->acceptor.bind(local, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("engine peer listen: " + ec.message());
  // Spawned before the thread starts: run() returns at once when there is no work, and the waiting
  // accept is what keeps it going.
  asio::co_spawn(state->io, state->accept_loop(), asio::detached);
  // A plain pointer is enough, as the destructor joins the thread before it lets go of the state.
  state->thread = std::thread([s = state.get()] { s->io.run(); });
  return std::unique_ptr<EnginePeer>(new EnginePeer(std::move(state)));
}

EnginePeer::~EnginePeer() {
  // Stopping abandons open connections where they stand; their coroutines are destroyed with the
  // I/O context. The join must follow, since destroying a joinable std::thread terminates the
  // program.
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t EnginePeer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string EnginePeer::url(std::string_view target) const {
  return std::string(state_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + std::string(target);
}

void EnginePeer::set_mode(Mode mode) {
  std::lock_guard lock(state_->m);
  // Nobody is woken, because wait_until() looks at connections and not at the mode.
  state_->mode = mode;
}

std::size_t EnginePeer::tcp_accepts() const {
  std::lock_guard lock(state_->m);
  return state_->accepts;
}

std::vector<Connection> EnginePeer::connections() const {
  std::lock_guard lock(state_->m);
  return state_->connections;
}

bool EnginePeer::wait_until(const std::function<bool(const std::vector<Connection>&)>& done,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->m);
  // The predicate runs with the mutex held, so it must look only at its argument; calling
  // connections() or set_mode() from it would deadlock.
  return state_->changed.wait_for(lock, limit, [&] { return done(state_->connections); });
}

bool EnginePeer::send_text(std::string text) { return state_->act(Action::text, std::move(text)); }
bool EnginePeer::send_close() { return state_->act(Action::close, {}); }
bool EnginePeer::drop() { return state_->act(Action::drop, {}); }

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the system choose, and getsockname tells which port it took. Without
  // listen(), connecting there is refused. On failure port_ stays 0.
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace engine_peer
