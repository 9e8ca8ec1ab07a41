/*
 * Drains old frames from the ring and hands back the first fresh one, which has already left the
 * ring and so must be sent by the caller.
 */
#include "hud_transport/stale_flush.hpp"

#include <limits>

namespace hud_transport {
namespace {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // On overflow the sign of b tells the direction: subtracting a negative can only exceed the
  // maximum.
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

StaleFlush flush_stale(quern::FrameRing& ring, TransportStats& stats, std::int64_t now_ms, std::uint64_t stale_max_ms) {
  StaleFlush result;
  while (auto frame = take_frame(ring, stats)) {
    const std::int64_t age = saturating_sub(now_ms, frame->captured_at);
    // A frame stamped later than now has a negative age, which the unsigned cast would turn into a
    // huge one; the first test keeps it fresh.
    if (age > 0 && static_cast<std::uint64_t>(age) > stale_max_ms) {
      ++result.flushed;
      continue;
    }
    result.carry = std::move(*frame);
    break;
  }
  if (result.flushed > 0) stats.stale_flushed.fetch_add(result.flushed, std::memory_order_relaxed);
  return result;
}

}  // namespace hud_transport
