// CaptureStats: the per-session wake-up of the mixer and the capture loss counters, shared by the
// capture callbacks, the mixer and the heartbeat. Counters only grow (relaxed atomics).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace hud_audio {

struct CaptureStats {
  std::mutex wake_lock;  // guards the wait only; protects no data
  std::condition_variable wake;
  std::atomic<bool> ready{false};  // samples were pushed since the mixer last woke

  std::atomic<std::uint64_t> mic_ring_drops{0};
  std::atomic<std::uint64_t> sys_ring_drops{0};
  std::atomic<std::uint64_t> mic_accum_drops{0};
  std::atomic<std::uint64_t> sys_accum_drops{0};
};

// Called by the capture callbacks after pushing; never blocks.
void wake_mixer(CaptureStats& stats);

}  // namespace hud_audio
