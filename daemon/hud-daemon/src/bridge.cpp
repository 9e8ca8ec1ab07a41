/*
 * Carries frames from the mixer's channel to the transport's send ring and publishes the session's
 * counters at a fixed period. relay_pcm_to_ring runs until the channel closes and signals the ring
 * only for frames that went in. heartbeat_task loops without an end of its own and reaches the
 * counters through the session slot, whose mutex it must hold because the session may be absent or
 * replaced.
 */
#include "hud_daemon/bridge.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hud_daemon/session.hpp"
#include "hud_log/log.hpp"

namespace hud_daemon {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

bool push_keeping_newest(quern::FrameRing& ring, hud_transport::TransportStats& stats, quern::PcmFrame frame) {
  if (ring.is_full()) {
    if (hud_transport::take_frame(ring, stats)) stats.dropped_frames.fetch_add(1, std::memory_order_relaxed);
  }
  if (ring.push(std::move(frame))) return false;  // still full: the new frame is dropped, uncounted
  stats.ring_occupancy.fetch_add(1, std::memory_order_relaxed);
  return true;
}

asio::awaitable<void> relay_pcm_to_ring(quern::Receiver<quern::PcmFrame> pcm, std::shared_ptr<quern::FrameRing> ring,
                                        std::shared_ptr<hud_transport::TransportStats> stats,
                                        std::shared_ptr<quern::RingSignal> ring_signal) {
  std::uint64_t relayed = 0;
  auto window_start = Clock::now();
  while (auto frame = co_await pcm.receive()) {
    if (push_keeping_newest(*ring, *stats, std::move(*frame))) ring_signal->notify_one();
    // Counts frames received, including those the ring refused. The window is checked only when a
    // frame arrives, so a silent channel logs nothing; 20 ms frames give about 100 per window.
    ++relayed;
    if (Clock::now() - window_start >= std::chrono::seconds(2)) {
      hud_log::info(hud_log::target::daemon, "daemon bridge 2s relay rate", {{"relayed", relayed}});
      relayed = 0;
      window_start = Clock::now();
    }
  }
  hud_log::warn(hud_log::target::daemon, "daemon bridge: pcm_rx closed — mixer stopped feeding");
}

asio::awaitable<void> heartbeat_task(std::chrono::milliseconds period, std::shared_ptr<SessionSlot> slot,
                                     quern::Sender<hud_ipc::Event> events) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = Clock::now();  // the first tick is due at once; late ticks follow without waiting
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    // Advances from the planned time, not from now, so delays do not add up: with a 5000 ms
    // period, a tick handled at 5200 is still followed by one at 10000.
    due += period;
    std::optional<hud_ipc::ev::AudioMetrics> m;
    {
      // The lock covers only the copying of the counters. The send comes after it is released, so
      // waiting on the event channel does not block session changes.
      auto guard = co_await slot->mutex.lock();
      if (slot->session) {
        const auto& c = *slot->session->capture_stats;
        const auto& t = *slot->session->transport_stats;
        constexpr auto r = std::memory_order_relaxed;
        m = hud_ipc::ev::AudioMetrics{t.dropped_frames.load(r),  c.mic_ring_drops.load(r),
                                      c.sys_ring_drops.load(r),  c.mic_accum_drops.load(r),
                                      c.sys_accum_drops.load(r), t.stale_flushed.load(r),
                                      t.ws_queue_depth.load(r),  t.ws_connect_count.load(r)};
      }
    }
    if (m) {
      auto send = events.send(*m);  // not inside the co_await: see session.cpp
      co_await std::move(send);
    }
  }
}

}  // namespace hud_daemon
