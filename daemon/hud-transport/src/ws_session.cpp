// The Beast side of the transport: connect (resolve, TCP, TLS, opening handshake) under one time
// limit, socket options, and the pump. Kept in one translation unit because Beast compiles slowly.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "base/url.hpp"
#include "hud_log/log.hpp"
#include "hud_transport/messages.hpp"
#include "hud_transport/stale_flush.hpp"
#include "hud_transport/url_token.hpp"
#include "session.hpp"

namespace hud_transport::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using base::Url;

constexpr auto kLog = hud_log::target::transport;
// Shortest span between two send summaries. The check runs after a drain, so a link with nothing
// to wake it reports later than this.
constexpr auto kSendWindow = std::chrono::seconds(2);
// How long the engine gets to answer our close frame at stop, and a hung engine at the pong deadline.
constexpr auto kCloseGrace = std::chrono::milliseconds(1000);
constexpr auto kHungCloseGrace = std::chrono::milliseconds(100);
// A stop that finds a send in flight gives it this long before the connection is dropped.
constexpr auto kStopSendGrace = std::chrono::milliseconds(100);
// The whole traffic byte, not the bare code point: Expedited Forwarding is 46, and shifting it
// past the two ECN bits gives 46 * 4 = 184.
constexpr int kDscpExpedited = 184;

// Makes an awaited operation store its failure in `ec` instead of throwing, so `ec` must stay
// alive until the await returns and be tested straight after.
auto with(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Wall time, so it can jump when the system clock is set. Code that subtracts two of these values
// has to cope with a negative result; a clock before 1970 reads as 0.
std::int64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Clamps instead of overflowing. Subtracting a negative number can only overflow upwards and
// subtracting a positive one only downwards, so the sign of `b` picks the limit: the minimum minus
// 1 stays the minimum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

SteadyClock::duration ms(std::uint64_t v) { return quern::clamped_wait(v); }

// The WebSocket client's own wording of a failure, prefixed by its kind.
std::string client_error_text(const error_code& ec) {
  // Tested first because this code belongs to the websocket category, and the general test further
  // down would otherwise word it as a protocol error.
  if (ec == websocket::error::closed) return "Connection closed normally";
  // Three forms of a peer that went away without a close frame: end of stream, a TCP reset, and a
  // TLS stream cut without its shutdown. The last one has to be caught before the TLS category
  // test below.
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == ssl::error::stream_truncated)
    return "WebSocket protocol error: Connection reset without closing handshake";
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category())
    return "TLS error: " + ec.message();
  if (ec.category() == make_error_code(websocket::error::closed).category())
    return "WebSocket protocol error: " + ec.message();
  if (ec.category() == make_error_code(http::error::end_of_stream).category()) return "HTTP error: " + ec.message();
  return "IO error: " + ec.message();
}

// The pump uses this prefix too, so "connect: " in an error does not prove that the failure came
// while connecting.
std::string connect_error(const error_code& ec) { return "connect: " + client_error_text(ec); }

// Best effort: a refused option is logged and the session goes on. The socket must already be
// connected, because its local address decides between the IPv4 and IPv6 option.
template <class Ws>
void set_socket_options(Ws& ws) {
  auto& socket = beast::get_lowest_layer(ws).socket();
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) hud_log::warn(kLog, "set_nodelay failed (non-fatal)", {{"error", ec.message()}});

  if (!dscp_enabled(std::getenv("SVC_DSCP_ENABLED"))) return;
  // IPv6 carries the same DSCP bits in its traffic class.
  const bool v6 = socket.local_endpoint(ec).address().is_v6();
  // Level and option name must change together; an IPv4 option on an IPv6 socket would not mark
  // the traffic class.
  const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int name = v6 ? IPV6_TCLASS : IP_TOS;
  const int value = kDscpExpedited;
  if (::setsockopt(socket.native_handle(), level, name, &value, sizeof value) == 0) {
    hud_log::debug(kLog, "dscp EF marked (WMM AC_VO)");
  } else {
    const error_code err(errno, boost::system::system_category());
    hud_log::warn(kLog, "set_tos failed (non-fatal, expected on Windows)", {{"error", err.message()}});
  }
}

// --- the pump -----------------------------------------------------------------------------------

struct PumpShared {
  quern::StopSignal end;           // raised by the session's stop or when the receiving side ends
  quern::StopSignal reader_exit;   // raised when the receiving coroutine has finished
  quern::StopSignal sending_over;  // raised when the sending side has returned
  quern::StopSignal pinger_exit;   // raised when the ping clock has finished
  // The stop handler and its grace timer share ownership of this struct and may run after the pump
  // has returned. They must test this flag before calling `drop`, which points into the Pump.
  bool live = true;                // strand only: false once the pump is over
  // Set around data writes and pings, but not around the closing handshake, which has its own time
  // limit.
  bool sending = false;            // strand only: the sending side is inside a write
  bool dropped_by_stop = false;    // strand only: a stop dropped the connection under a send
  bool ending = false;             // strand only: the pump is closing; receive errors are expected
  // Empty while the receiving coroutine is still reading, and also when it threw. A value means
  // the engine closed cleanly; an error holds the text to return.
  std::optional<std::expected<void, std::string>> reader_result;
  std::exception_ptr reader_failure;  // what the receiving coroutine threw, passed on by the pump
  std::function<void()> drop;         // strand only, while live: closes the TCP connection
  std::atomic<std::int64_t> last_pong_ms{0};
  // 0 until the first ping goes out, so an unsolicited pong before that yields no round-trip time.
  std::atomic<std::int64_t> last_ping_ms{0};
};

enum class SendEnd { stopped, reader_ended };

// Runs one established connection with three coroutines on one strand: sending, receiving and a
// ping clock. Because they share the strand, the plain flags in PumpShared need no lock. The
// inputs and the stream are held by reference and must outlive `run`.
template <class Ws>
class Pump {
 public:
  Pump(const SessionInputs& in, Ws& ws, asio::any_io_executor strand)
      : in_(in), ws_(ws), strand_(std::move(strand)), shared_(std::make_shared<PumpShared>()) {}

  // Starts the receiver and the ping clock, then runs the sending side itself. The other two use
  // `this`, so `run` must not return, even on failure, before both have reported their exit.
  asio::awaitable<std::expected<void, std::string>> run(std::optional<quern::PcmFrame>& carry) {
    // Starts the pong grace from now. Left at 0, the first ping check would see an age of decades
    // and close a healthy connection.
    shared_->last_pong_ms = wall_ms();
    shared_->drop = [this] { beast::get_lowest_layer(ws_).close(); };
    // Beast calls this from inside a read, so pongs are noticed only while the receiving coroutine
    // keeps reading.
    ws_.control_callback([shared = shared_](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      const std::int64_t now = wall_ms();
      shared->last_pong_ms = now;
      if (const std::int64_t ping = shared->last_ping_ms; ping >= 1)
        hud_log::debug(kLog, "ws pong", {{"rtt_ms", saturating_sub(now, ping)}});
    });
    // The stop may be raised away from the strand, so this callback only raises a signal and
    // posts; the strand-only flags are looked at in the posted handler. The signal wakes a waiting
    // sender, and the posted check deals with one caught in a write.
    auto stop_watch = in_.stop.on_raise([shared = shared_, strand = strand_] {
      shared->end.raise();
      asio::post(strand, [shared, strand] { drop_if_stuck(shared, strand); });
    });

    asio::co_spawn(strand_, receive_side(), [shared = shared_](std::exception_ptr e) {
      if (e) {
        shared->reader_failure = e;
        shared->end.raise();  // the sending side stops as it does when the receiving side ends
      }
      shared->reader_exit.raise();
    });
    // At least 1 ms: with an interval of 0 the ping clock's due time would never advance and its
    // loop would keep waking the sender.
    const auto ping_interval = ms(std::max<std::uint64_t>(in_.config.ping_interval_ms, 1));
    // The ping clock and the sending side start from the same due time and add the same interval,
    // so a wake from the clock finds a ping due.
    const auto first_ping = SteadyClock::now() + ping_interval;
    asio::co_spawn(strand_, ping_clock(first_ping, ping_interval),
                   [shared = shared_](std::exception_ptr) { shared->pinger_exit.raise(); });
    auto sent = co_await send_side(carry, first_ping, ping_interval);

    // Set before the connection is closed below, so that the read this breaks is not logged as a
    // receive error.
    shared_->ending = true;
    shared_->live = false;
    // Frees the ping clock at once; otherwise the wait for its exit could last up to a whole
    // interval.
    shared_->sending_over.raise();
    stop_watch.reset();
    // A receiver without a result is still inside a read. Closing the TCP connection makes that
    // read fail; without it the next wait might not end.
    if (!shared_->reader_result) beast::get_lowest_layer(ws_).close();
    co_await shared_->reader_exit.wait();
    co_await shared_->pinger_exit.wait();
    // Cleared after the receiver has exited, when no read can be calling it; it also lets go of
    // the shared state.
    ws_.control_callback();
    if (shared_->reader_failure) std::rethrow_exception(shared_->reader_failure);

    // A send error outranks whatever the receiver reported. The receiver's result counts only if
    // its end is what stopped the sender; after a requested stop the session succeeds even if the
    // last read failed.
    if (!sent) co_return std::unexpected(sent.error());
    if (*sent == SendEnd::reader_ended && shared_->reader_result) co_return *shared_->reader_result;
    co_return std::expected<void, std::string>{};
  }

 private:
  // A stop that finds the sending side stuck inside a write drops the connection instead of
  // waiting for the write; the session still counts as stopped normally.
  static void drop_if_stuck(const std::shared_ptr<PumpShared>& shared, const asio::any_io_executor& strand) {
    if (!shared->live || !shared->sending) return;
    // The handler holds a reference to its own timer, which keeps the timer alive until it fires.
    auto timer = std::make_shared<asio::steady_timer>(strand, kStopSendGrace);
    timer->async_wait([shared, timer](error_code) {
      // Looks for any write in flight, not the one seen earlier. A drain still working through the
      // ring when the 100 ms are over is therefore cut off too.
      if (!shared->live || !shared->sending) return;
      // Tells the sender, once its write fails, to report a normal stop rather than an error.
      shared->dropped_by_stop = true;
      shared->drop();
    });
  }

  // `bytes` is not copied, so the caller must keep the memory alive until the await returns. Beast
  // allows one write at a time; that holds because the sending coroutine alone calls this.
  asio::awaitable<error_code> write(asio::const_buffer bytes, bool text) {
    shared_->sending = true;
    ws_.text(text);
    error_code ec;
    co_await ws_.async_write(bytes, with(ec));
    shared_->sending = false;
    co_return ec;
  }

  // Sends a close frame and waits for the peer's answer. If the grace runs out first, closing TCP
  // makes the pending close fail, so this returns either way.
  asio::awaitable<void> close_within(SteadyClock::duration grace) {
    auto done = std::make_shared<bool>(false);
    asio::steady_timer timer(strand_, grace);
    // Cancelling cannot recall a handler that is already queued with success. `done` lives on the
    // heap so that such a late handler can see the close is over and leave the stream alone.
    timer.async_wait([this, done](error_code ec) {
      if (!ec && !*done) beast::get_lowest_layer(ws_).close();
    });
    error_code ec;
    const websocket::close_reason no_status;
    co_await ws_.async_close(no_status, with(ec));
    *done = true;
    timer.cancel();
  }

  // Wakes the sending side when a ping is due, so that its wait for frames needs no deadline: a
  // deadline there armed a timer for every frame, this one once per ping interval.
  asio::awaitable<void> ping_clock(SteadyClock::time_point next, SteadyClock::duration interval) {
    for (;;) {
      auto wait = shared_->sending_over.wait_until(next);
      if (co_await std::move(wait)) break;
      in_.ring_signal.notify_one();
      // Counted from the planned time and not from now, so late wakes do not add up to drift.
      next += interval;
    }
  }

  // The one coroutine that writes: the carried frame, then marks, audio, pings, the stop message
  // and the close frame. It returns an error for a broken link, and otherwise says whether a stop
  // or the receiver ended it.
  asio::awaitable<std::expected<SendEnd, std::string>> send_side(std::optional<quern::PcmFrame>& carry,
                                                                 SteadyClock::time_point next_ping,
                                                                 SteadyClock::duration ping_interval) {
    window_start_ = SteadyClock::now();
    // This frame already left the ring, so it goes first to keep the audio in order. It is not
    // counted in the send statistics.
    if (carry) {
      const auto ec = co_await write(asio::buffer(carry->bytes.data(), carry->bytes.size()), false);
      // Released only after the write, which reads straight from its bytes. A failed write does
      // not put it back.
      carry.reset();
      if (ec) {
        if (shared_->dropped_by_stop) co_return SendEnd::stopped;
        hud_log::warn(kLog, "ws carry-frame send failed; breaking", {{"error", client_error_text(ec)}});
        co_return std::unexpected(connect_error(ec));
      }
    }
    for (;;) {
      // No periodic drain: the ring signal keeps a permit for a push that finds nobody waiting,
      // so a frame never sits in the ring unseen, and the sending side wakes once per frame. The
      // ping clock wakes it through the same signal when a ping is due.
      const auto wake = co_await in_.ring_signal.wait_until(SteadyClock::time_point::max(), &shared_->end);
      if (wake == quern::RingSignal::Wake::stop) {
        // `end` is raised by both causes, so the session's own stop signal tells them apart. If
        // both happened, the stop wins and the goodbye is still attempted.
        if (!in_.stop.is_raised()) co_return SendEnd::reader_ended;
        const std::string stop_text = audio_stop_message();
        // The outcome is ignored because the close follows in either case.
        co_await write(asio::buffer(stop_text), true);
        co_await close_within(kCloseGrace);
        co_return SendEnd::stopped;
      }
      if (auto drained = co_await drain_and_check(); !drained) co_return std::unexpected(drained.error());
      // A drain cut short by a stop reports success, so the flag has to be tested separately here.
      if (shared_->dropped_by_stop) co_return SendEnd::stopped;
      if (SteadyClock::now() < next_ping) continue;

      next_ping += ping_interval;  // a missed tick fires at the next look, one per interval
      const std::int64_t now = wall_ms();
      const std::int64_t since = saturating_sub(now, shared_->last_pong_ms);
      // The sign test comes before the cast: after a backward clock jump `since` may be -5, which
      // as an unsigned number would exceed any grace. With a grace of 10000, an age of 10000
      // passes and 10001 closes. The check runs when a ping is due, so a hung peer can be noticed
      // about one interval late.
      if (since > 0 && static_cast<std::uint64_t>(since) > in_.config.pong_grace_ms) {
        hud_log::warn(kLog, "no pong within grace — peer is hung, not merely quiet; closing",
                      {{"since_pong_ms", since}});
        co_await close_within(kHungCloseGrace);
        co_return std::unexpected(connect_error(websocket::error::closed));
      }
      // Stored before the write, so that even a very quick pong is measured against this ping.
      shared_->last_ping_ms = now;
      // Marks the ping as a send, so a stop can also break one that is stuck.
      shared_->sending = true;
      error_code ec;
      const websocket::ping_data empty;
      co_await ws_.async_ping(empty, with(ec));
      shared_->sending = false;
      if (ec) {
        if (shared_->dropped_by_stop) co_return SendEnd::stopped;
        hud_log::warn(kLog, "ws ping failed; peer likely dead, breaking", {{"error", client_error_text(ec)}});
        co_return std::unexpected(connect_error(ec));
      }
      if (auto drained = co_await drain_and_check(); !drained) co_return std::unexpected(drained.error());
    }
  }

  // The window check runs after a failed drain too, so frames sent before the failure can still be
  // reported.
  asio::awaitable<std::expected<void, std::string>> drain_and_check() {
    auto drained = co_await drain();
    window_check();
    co_return drained;
  }

  // Sends everything in the ring, oldest first, back to back.
  asio::awaitable<std::expected<void, std::string>> drain() {
    // Totals are gathered locally and published once per drain, which keeps most shared-counter
    // updates out of the per-frame loop. Each way out of the loop must call `account`, or the
    // frames already sent go uncounted.
    std::uint64_t sent = 0, total_us = 0, max_us = 0;
    std::uint32_t depth = in_.stats.ws_queue_depth.load(std::memory_order_relaxed);
    auto account = [&] {
      if (sent == 0) return;
      in_.stats.send_total_us.fetch_add(total_us, std::memory_order_relaxed);
      in_.stats.send_count.fetch_add(sent, std::memory_order_relaxed);
      auto& peak = in_.stats.send_max_us;
      // Raises the shared peak without losing a larger value stored meanwhile. With a peak of 300
      // and a local maximum of 450 it tries to swap; a failed swap reloads `seen`, and the loop
      // ends once `seen` is at least 450.
      for (auto seen = peak.load(std::memory_order_relaxed);
           seen < max_us && !peak.compare_exchange_weak(seen, max_us, std::memory_order_relaxed);) {
      }
      in_.stats.ws_queue_depth.store(depth, std::memory_order_relaxed);
      window_count_ += sent;
    };
    while (auto frame = take_frame(in_.ring, in_.stats)) {
      depth = in_.stats.ring_occupancy.load(std::memory_order_relaxed);
      const std::uint64_t n = in_.config.mark_every_n;
      // With n = 50, frames 0, 50 and 100 are each preceded by a mark. 0 turns marks off, and
      // testing it first avoids a division by zero.
      if (n > 0 && frame->seq % n == 0) {
        const std::string mark = audio_mark_message(frame->captured_at, wall_ms(), frame->seq);
        if (auto ec = co_await write(asio::buffer(mark), true)) {
          account();
          if (shared_->dropped_by_stop) co_return std::expected<void, std::string>{};
          hud_log::warn(kLog, "audio_mark send failed; breaking", {{"error", client_error_text(ec)}});
          co_return std::unexpected(connect_error(ec));
        }
      }
      // Taken after the mark is written, so the time covers the audio alone. It ends when the
      // write completes locally, not when the engine has the frame.
      const auto started = SteadyClock::now();
      const auto ec = co_await write(asio::buffer(frame->bytes.data(), frame->bytes.size()), false);
      if (ec) {
        account();
        if (shared_->dropped_by_stop) co_return std::expected<void, std::string>{};
        hud_log::warn(kLog, "ws send failed; breaking", {{"error", client_error_text(ec)}});
        co_return std::unexpected(connect_error(ec));
      }
      const auto us = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - started).count());
      total_us += us;
      max_us = std::max(max_us, us);
      ++sent;
    }
    account();
    co_return std::expected<void, std::string>{};
  }

  void window_check() {
    const auto now = SteadyClock::now();
    if (now - window_start_ < kSendWindow) return;
    // Each exchange reads and clears in one step, so an update from elsewhere falls into this
    // window or the next. 100 sends totalling 9000 us give an average of 90; a window without
    // sends gives 0 instead of dividing by zero.
    const std::uint64_t n = in_.stats.send_count.exchange(0, std::memory_order_relaxed);
    const std::uint64_t t = in_.stats.send_total_us.exchange(0, std::memory_order_relaxed);
    const std::uint64_t m = in_.stats.send_max_us.exchange(0, std::memory_order_relaxed);
    hud_log::info(kLog, "ws send 2s window",
                  {{"sent", window_count_},
                   {"avg_us", n == 0 ? 0 : t / n},
                   {"max_us", m},
                   {"depth", in_.stats.ring_occupancy.load(std::memory_order_relaxed)}});
    window_count_ = 0;
    window_start_ = now;
  }

  // Reads until the connection ends. The result must be stored before `end` is raised, because
  // `run` reads it once the sending side has returned.
  asio::awaitable<void> receive_side() {
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      co_await ws_.async_read(buffer, with(ec));
      if (ec == websocket::error::closed) {
        shared_->reader_result.emplace();
        break;
      }
      if (ec) {
        if (!shared_->ending) hud_log::warn(kLog, "ws recv error", {{"error", client_error_text(ec)}});
        shared_->reader_result = std::unexpected(connect_error(ec));
        break;
      }
      // Binary messages are dropped, but they still have to be consumed below.
      if (ws_.got_text()) {
        const std::string text = beast::buffers_to_string(buffer.data());
        co_await forward(text);
      }
      // Beast appends to the buffer, so without this the next message would arrive glued to the
      // previous one.
      buffer.consume(buffer.size());
    }
    shared_->end.raise();
  }

  // Messages that do not parse are skipped without ending the session. A transcript passes on its
  // length and final flag, not its text; whatever else parses is reported as `stt_ready`.
  asio::awaitable<void> forward(const std::string& text) {
    auto message = parse_engine_message(text);
    if (!message) co_return;
    if (auto* t = std::get_if<TranscriptNotice>(&*message)) {
      {
        TransportEvent event = Transcript{t->is_final, t->chars};
        co_await send_event(in_, event);
      }
      hud_log::debug(kLog, "backend transcript", {{"final", t->is_final}, {"chars", t->chars}});
    } else {
      {
        TransportEvent event = WsStatus{WsStatus::State::stt_ready, std::nullopt};
        co_await send_event(in_, event);
      }
    }
  }

  const SessionInputs& in_;
  Ws& ws_;
  asio::any_io_executor strand_;
  std::shared_ptr<PumpShared> shared_;
  SteadyClock::time_point window_start_;
  std::uint64_t window_count_ = 0;
};

// --- connecting ---------------------------------------------------------------------------------

// Aborts a connection attempt when its time runs out or the session stops, whichever comes first.
struct AttemptGuard {
  // Goes false when the attempt ends. Handlers already queued then do nothing, which matters
  // because `abort` refers to locals of the connecting coroutine.
  bool active = true;
  bool timed_out = false;
  bool stopped = false;
  std::function<void()> abort;
};

// The port appears only if the URL spells it out: "engine" with port 9000 gives "engine:9000",
// without one just "engine".
std::string host_header(const Url& url) {
  std::string host = url.host.value_or("");
  if (url.port) host += ':' + std::to_string(*url.port);
  return host;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The TLS layer's checks for `host`: SNI for names, and the certificate must match the name or
// the IP address.
template <class Ws>
std::expected<void, std::string> prepare_tls(Ws& ws, const std::string& host) {
  // Decided at compile time: a plain TCP stream has no TLS layer, so for it this simply succeeds.
  if constexpr (!std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
    SSL* ssl = ws.next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Refuses certificates whose wildcard covers part of a label, such as "f*.example.com".
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool ip = is_ip_literal(host);
    // An address is matched against the certificate's IP entries and sends no SNI, which is
    // defined for names only. All of this must be set before the TLS handshake.
    const bool ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                       : (SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1);
    if (!ok) return std::unexpected(std::string("connect: TLS error: cannot verify host ") + host);
  }
  return {};
}

template <class Ws>
asio::awaitable<std::expected<SessionEnd, std::string>> connect_and_pump(const SessionInputs& in, Ws& ws,
                                                                         const Url& url, const std::string& redacted,
                                                                         std::uint32_t& failures) {
  // The guard's flags are plain booleans, so this executor has to run its handlers one at a time.
  auto strand = co_await asio::this_coro::executor;
  auto guard = std::make_shared<AttemptGuard>();
  tcp::resolver resolver(strand);
  guard->abort = [&] {
    resolver.cancel();
    beast::get_lowest_layer(ws).close();
  };
  // One timer spans lookup, TCP, TLS and the opening handshake, so a slow step leaves less time
  // for the rest.
  asio::steady_timer deadline(strand, ms(in.config.connect_timeout_ms));
  deadline.async_wait([guard](error_code ec) {
    if (ec || !guard->active) return;
    guard->timed_out = true;
    guard->abort();
  });
  auto stop_watch = in.stop.on_raise([guard, strand] {
    asio::post(strand, [guard] {
      if (!guard->active) return;
      guard->stopped = true;
      guard->abort();
    });
  });
  auto finish_attempt = [&] {
    guard->active = false;
    deadline.cancel();
    stop_watch.reset();
  };
  // Turns a failed step into its real cause. An abort surfaces as a cancelled operation, so a stop
  // is tested first, then the timeout, and the step's own error is used only if neither applies.
  auto failed = [&](std::string error) -> std::expected<SessionEnd, std::string> {
    finish_attempt();
    if (guard->stopped || in.stop.is_raised()) return SessionEnd::abandoned;
    if (guard->timed_out) return std::unexpected("timeout: " + format_duration_ms(in.config.connect_timeout_ms));
    return std::unexpected(std::move(error));
  };

  error_code ec;
  const std::string host = url.host_for_connect();
  if (auto tls = prepare_tls(ws, host); !tls) co_return failed(tls.error());
  // Arguments of awaited calls are named locals throughout: see send_event.
  const std::string port = std::to_string(url.port_or_default().value_or(0));
  auto endpoints = co_await resolver.async_resolve(host, port, with(ec));
  // The flags are tested besides `ec` because an abort can land just after a step succeeded; going
  // on would start a new step on a closed socket.
  if (ec || guard->stopped || guard->timed_out) co_return failed(connect_error(ec));
  co_await beast::get_lowest_layer(ws).async_connect(endpoints, with(ec));
  if (ec || guard->stopped || guard->timed_out) co_return failed(connect_error(ec));
  if constexpr (!std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, with(ec));
    if (ec || guard->stopped || guard->timed_out) co_return failed(connect_error(ec));
  }
  // The opening handshake carries only the headers RFC 6455 requires.
  ws.set_option(
      websocket::stream_base::decorator([](websocket::request_type& req) { req.erase(http::field::user_agent); }));
  websocket::response_type response;
  const std::string host_field = host_header(url);
  const std::string target = url.request_target();
  co_await ws.async_handshake(response, host_field, target, with(ec));
  if (ec || guard->stopped || guard->timed_out) {
    const unsigned status = response.result_int();
    if (!ec || status == 0 || status == 101) co_return failed(connect_error(ec));
    // A server that refuses the upgrade with, say, status 401 gives "connect: HTTP error: 401
    // Unauthorized".
    co_return failed("connect: HTTP error: " + std::to_string(status) + " " +
                     std::string(http::obsolete_reason(response.result())));
  }
  // The deadline must be off before the pump starts, or it would close a working connection.
  finish_attempt();
  // A stop that came while connecting ends the attempt here: nothing was announced yet.
  if (in.stop.is_raised()) {
    beast::get_lowest_layer(ws).close();
    co_return SessionEnd::abandoned;
  }

  set_socket_options(ws);
  // Cleared as soon as the handshake succeeds, even if the hello then fails.
  failures = 0;
  StaleFlush flush;
  // Audio can age in the ring while there is no connection; a limit of 0 keeps all of it. The
  // logged loss counts 20 ms per frame, so 15 frames are 300 ms.
  if (in.config.stale_max_ms > 0) {
    flush = flush_stale(in.ring, in.stats, wall_ms(), in.config.stale_max_ms);
    if (flush.flushed > 0)
      hud_log::warn(
          kLog, "flushed stale audio from send ring on connect",
          {{"flushed", flush.flushed}, {"dropped_ms", flush.flushed * 20}, {"kept_fresh", flush.carry.has_value()}});
  }
  {
    TransportEvent event = WsStatus{WsStatus::State::connected, redacted};
    co_await send_event(in, event);
  }
  hud_log::info(kLog, "ws connected + audio.start about to send", {{"url", redacted}});

  // Sent before the pump starts, so it precedes all audio on this connection.
  const std::string hello = hello_message(in.config.sample_rate);
  ws.text(true);
  co_await ws.async_write(asio::buffer(hello), with(ec));
  if (ec) co_return std::unexpected(connect_error(ec));
  hud_log::info(kLog, "hello sent; entering send/recv pump");

  Pump<Ws> pump(in, ws, strand);
  // The carried frame is passed by reference and lives in this coroutine until the pump returns.
  auto pumped = co_await pump.run(flush.carry);
  if (!pumped) co_return std::unexpected(pumped.error());
  co_return SessionEnd::finished;
}

// Each step runs only if the one before succeeded. The extra CA file adds to the system's trust
// store and does not replace it.
std::expected<void, std::string> configure_tls(ssl::context& ctx, const TransportConfig& config) {
  error_code ec;
  ctx.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) ctx.set_default_verify_paths(ec);
  if (!ec && !config.extra_ca_file.empty()) ctx.load_verify_file(config.extra_ca_file, ec);
  if (ec) return std::unexpected("connect: TLS error: " + ec.message());
  return {};
}

}  // namespace

asio::awaitable<std::expected<SessionEnd, std::string>> ws_session(const SessionInputs& in, std::uint32_t& failures) {
  const std::string full = full_url(in.config.url, in.config.token);
  // The full URL holds the token, so logs and events get this form.
  const std::string redacted = redact_url_token(full);
  auto url = base::parse_url(full);
  if (!url) co_return std::unexpected("url: " + url.error());

  auto strand = co_await asio::this_coro::executor;
  if (url->scheme == "ws") {
    websocket::stream<beast::tcp_stream> ws(strand);
    co_return co_await connect_and_pump(in, ws, *url, redacted, failures);
  }
  if (url->scheme == "wss") {
    // Declared before the stream, so it is destroyed after it.
    ssl::context ctx(ssl::context::tls_client);
    if (auto ok = configure_tls(ctx, in.config); !ok) co_return std::unexpected(ok.error());
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(strand, ctx);
    co_return co_await connect_and_pump(in, ws, *url, redacted, failures);
  }
  co_return std::unexpected("connect: URL error: URL scheme not supported");
}

}  // namespace hud_transport::detail
