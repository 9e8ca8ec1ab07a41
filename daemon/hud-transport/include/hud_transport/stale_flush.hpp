// On every new connection, frames that waited in the send ring for longer than `stale_max_ms` are
// dropped so the engine resumes close to real time; the first fresh frame is kept as the carry
// frame and sent before anything else.
#pragma once

#include <cstdint>
#include <optional>

#include "hud_transport/transport.hpp"

namespace hud_transport {

struct StaleFlush {
  std::optional<quern::PcmFrame> carry;
  std::uint64_t flushed = 0;
};

// Takes frames out of `ring` (one less in `ring_occupancy` each) until one is at most
// `stale_max_ms` old at `now_ms`, or the ring is empty; adds the dropped count to `stale_flushed`.
StaleFlush flush_stale(quern::FrameRing& ring, TransportStats& stats, std::int64_t now_ms, std::uint64_t stale_max_ms);

}  // namespace hud_transport
