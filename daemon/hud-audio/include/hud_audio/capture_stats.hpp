// CaptureStats: the per-session wake-up of the mixer and the capture loss counters, shared by the
// capture callbacks, the mixer and the heartbeat. Counters only grow (relaxed atomics).
//
// The mixer sleeps until it can cut a frame, not at every capture callback: the callbacks count
// what they push, the mixer publishes the totals at which both sides hold a frame (`FrameMarks`),
// and a push wakes it only once those are reached. A side that runs a whole frame past its mark
// wakes it on its own, so a silent other side is still noticed; while a side is short (waiting for
// the starve time, or padded) every new push wakes it, as the starve rule counts pushes. The wake
// is decided from the counters alone, so a push that lands while the mixer works cannot leave a
// stale "woken" flag behind for a tick with nothing to do.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace hud_audio {

enum class CaptureSide : std::uint8_t { mic, sys };

// The totals of pushed samples at which the mixer wants its next wake.
struct FrameMarks {
  std::uint64_t mic = 0, sys = 0;
  std::uint64_t frame = 0;  // samples per frame: a side this far past its mark wakes alone
  bool every_push = true;   // `mic` and `sys` are the totals already seen: any push past them wakes
};
struct Pushed {
  std::uint64_t mic = 0, sys = 0;
};

// Whether pushes up to `pushed` give the mixer something to do under `marks`.
constexpr bool mixer_has_work(const Pushed& pushed, const FrameMarks& marks) {
  if (marks.every_push) return pushed.mic > marks.mic || pushed.sys > marks.sys;
  const bool mic = pushed.mic >= marks.mic, sys = pushed.sys >= marks.sys;
  return (mic && sys) || pushed.mic >= marks.mic + marks.frame || pushed.sys >= marks.sys + marks.frame;
}

struct CaptureStats {
  std::mutex wake_lock;  // guards the wait only; protects no data
  std::condition_variable wake;

  std::atomic<std::uint64_t> mic_ring_drops{0};
  std::atomic<std::uint64_t> sys_ring_drops{0};
  std::atomic<std::uint64_t> mic_accum_drops{0};
  std::atomic<std::uint64_t> sys_accum_drops{0};

  // Sequentially consistent on both sides: a push that reads the old marks is seen by the mixer
  // when it checks the counters after publishing new ones, so no wake is lost between the two.
  std::atomic<std::uint64_t> mic_pushed{0}, sys_pushed{0};
  std::atomic<std::uint64_t> mic_mark{0}, sys_mark{0}, frame_samples{0};
  std::atomic<bool> every_push{true};

  Pushed pushed() const { return {mic_pushed.load(), sys_pushed.load()}; }
  FrameMarks marks() const { return {mic_mark.load(), sys_mark.load(), frame_samples.load(), every_push.load()}; }
  void publish(const FrameMarks& m) {
    mic_mark.store(m.mic);
    sys_mark.store(m.sys);
    frame_samples.store(m.frame);
    every_push.store(m.every_push);
  }
  bool has_work() const { return mixer_has_work(pushed(), marks()); }
};

// Called by the capture callbacks after pushing `samples` on `side` (none: nobody is woken); never
// blocks.
void wake_mixer(CaptureStats& stats, CaptureSide side, std::uint64_t samples);

}  // namespace hud_audio
