/*
 * Pops a frame and lowers the shared occupancy count, leaving it alone when the ring was empty.
 */
#include "hud_transport/transport.hpp"

namespace hud_transport {

std::optional<quern::PcmFrame> take_frame(quern::FrameRing& ring, TransportStats& stats) {
  auto frame = ring.pop();
  if (!frame) return frame;
  auto& count = stats.ring_occupancy;
  auto seen = count.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the zero test repeats on the current count.
  while (seen > 0 && !count.compare_exchange_weak(seen, seen - 1, std::memory_order_relaxed)) {
  }
  return frame;
}

}  // namespace hud_transport
