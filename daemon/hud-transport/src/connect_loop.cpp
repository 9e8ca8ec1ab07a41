/*
 * Runs one session's connections one after another until a stop or an orderly end. The public
 * entry starts the loop on a strand and waits for it; each pass counts an attempt, runs
 * ws_session() and either returns or reports the error, waits and tries again. The failure count
 * lives in the loop and is lent to each session, so a connection that was established starts the
 * back-off again from its first step.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "hud_log/log.hpp"
#include "hud_transport/backoff.hpp"
#include "hud_transport/transport.hpp"
#include "hud_transport/url_token.hpp"
#include "session.hpp"

namespace hud_transport {
namespace {

namespace asio = boost::asio;
constexpr auto kLog = hud_log::target::transport;

asio::awaitable<void> connect_loop(const detail::SessionInputs& in) {
  // Redaction covers the complete URL, so a token already present in the configured URL is hidden
  // too.
  const std::string redacted = redact_url_token(full_url(in.config.url, in.config.token));
  std::uint32_t failures = 0;
  for (;;) {
    if (in.stop.is_raised()) co_return;
    const std::uint32_t attempt = in.stats.ws_connect_count.fetch_add(1, std::memory_order_relaxed) + 1;
    hud_log::info(kLog, "ws connect", {{"url", redacted}, {"attempt", attempt}});

    auto result = co_await detail::ws_session(in, failures);
    if (result && *result == detail::SessionEnd::abandoned) co_return;
    if (result) {
      {
        TransportEvent event = WsStatus{WsStatus::State::disconnected, std::nullopt};
        co_await send_event(in, event);
      }
      co_return;
    }

    hud_log::warn(kLog, "ws pump ended with error; will reconnect", {{"error", result.error()}});
    {
      TransportEvent event = WsError{result.error()};
      co_await send_event(in, event);
    }
    // Stops at the maximum, since wrapping to 0 would bring back the shortest waits.
    if (failures != UINT32_MAX) ++failures;
    const std::uint64_t delay = backoff_delay_ms(failures, in.config.reconnect_min_ms, in.config.reconnect_max_ms,
                                                 next_jitter());
    hud_log::info(kLog, "ws reconnect backoff", {{"failures", failures}, {"delay_ms", delay}});
    // The back-off wait also listens for the stop, so a session can end without sitting out the
    // delay.
    if (co_await in.stop.wait_for(quern::clamped_wait(delay))) co_return;
  }
}

}  // namespace

asio::awaitable<void> ws_connect_loop(TransportConfig config, std::shared_ptr<quern::FrameRing> ring,
                                      std::shared_ptr<TransportStats> stats, std::shared_ptr<quern::StopSignal> stop,
                                      std::shared_ptr<quern::RingSignal> ring_signal, EventSender events) {
  // The pump reads and writes the socket from two coroutines; a strand keeps them apart on the
  // runtime's worker threads. A failure inside is not caught here: it ends the task, and the
  // session's completion handler ends the process.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // `in` holds references to this coroutine's parameters. They stay valid because the loop is
  // awaited below; detaching it would leave them dangling.
  const detail::SessionInputs in{config, *ring, *stats, *stop, *ring_signal, events};
  auto loop = asio::co_spawn(strand, connect_loop(in), asio::use_awaitable);
  co_await std::move(loop);
}

}  // namespace hud_transport
