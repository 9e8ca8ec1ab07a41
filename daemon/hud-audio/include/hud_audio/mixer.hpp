// The mixer: drains the microphone and system-audio rings into 20 ms (by default) frames of
// interleaved two-channel s16le, pads a starving channel with silence, applies the mutes, and
// reports each channel's state every 2 seconds.
//
// MixerCore is the whole per-tick logic with time passed in, so it runs in tests without a thread;
// mixer_loop is the thread body that waits for the capture callbacks and feeds it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hud_audio/audio_config.hpp"
#include "hud_audio/capture_stats.hpp"
#include "hud_ipc/messages.hpp"
#include "quern_core/channel.hpp"
#include "quern_core/pcm_frame.hpp"

namespace hud_audio {

// Float sample -> 16-bit: scale 32767, round half away from zero, saturate, NaN -> 0.
std::int16_t sample_to_i16(float s) noexcept;

// Sends an "audio_status" without waiting; dropped when the channel is full or closed.
void try_emit_audio_status(const quern::Sender<hud_ipc::Event>& events, std::string_view state,
                           std::optional<std::string> short_ = std::nullopt);

struct MixerInputs {
  AudioConfig config;
  std::shared_ptr<quern::SampleRing> mic_ring;
  std::shared_ptr<quern::SampleRing> sys_ring;
  std::shared_ptr<CaptureStats> stats;
  quern::Sender<quern::PcmFrame> pcm;
  quern::Sender<hud_ipc::Event> events;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> mic_muted;
  std::shared_ptr<std::atomic<bool>> sys_muted;
};

// A channel's accumulator: a FIFO of samples in one flat buffer, taken from the front and appended
// at the back, compacted when the back reaches the end.
class SampleQueue {
 public:
  explicit SampleQueue(std::size_t room) : buf_(room) {}
  std::size_t size() const { return end_ - head_; }
  void append(const float* p, std::size_t n);
  // Room for n more samples at the back; commit(k) then keeps the first k written there.
  float* reserve_back(std::size_t n);
  void commit(std::size_t k) { end_ += k; }
  // Moves min(n, size()) oldest samples to `out` and fills the rest of `out` (n long) with zeros.
  void take_padded(float* out, std::size_t n);
  void drop_front(std::size_t n) { head_ += std::min(n, size()); }

 private:
  std::vector<float> buf_;
  std::size_t head_ = 0, end_ = 0;
};

class MixerCore {
 public:
  using Clock = std::chrono::steady_clock;

  MixerCore(MixerInputs inputs, Clock::time_point now);

  // What one tick produced. Events are already offered to the event channel.
  struct Tick {
    std::optional<quern::PcmFrame> frame;  // to be handed to the PCM channel
  };
  // One tick at monotonic `now`; `wall_ms` stamps a frame.
  Tick tick(Clock::time_point now, std::int64_t wall_ms);
  // After the frame of a tick was handed over.
  void frame_sent() { ++seq_; }
  // What the next wake waits for, given the push counts read before the last tick drained the
  // rings: whatever that drain took beyond them only makes the marks early, never late.
  FrameMarks next_marks(const Pushed& before_tick) const;

  std::size_t samples_per_frame() const { return s_; }
  const MixerInputs& inputs() const { return in_; }

 private:
  enum class Short : std::uint8_t { none, mic, sys };
  void drain(quern::SampleRing& ring, SampleQueue& acc, std::atomic<std::uint64_t>& drops);
  void report(Clock::time_point now, std::size_t mic_avail, std::size_t sys_avail, bool mic_muted, bool sys_muted);
  quern::PcmFrame build_frame(std::int64_t wall_ms);
  void emit(hud_ipc::Event e);

  MixerInputs in_;
  std::size_t s_;
  Clock::duration starve_;
  bool stereo_;
  SampleQueue mic_acc_, sys_acc_;
  std::vector<float> mic_frame_, sys_frame_;
  std::uint64_t seq_ = 0;

  Short starving_ = Short::none;
  std::optional<Clock::time_point> short_since_;
  bool short_since_mic_ready_ = false;  // which side was ready when short_since_ was set

  Clock::time_point window_start_;
  std::uint64_t ticks_ = 0, emitted_ = 0, mic_avail_sum_ = 0, sys_avail_sum_ = 0, summed_ = 0;
  double mic_sq_ = 0, sys_sq_ = 0;

  bool reported_ = false;
  hud_ipc::ChannelState last_ch0_, last_ch1_;
  int empty_sys_windows_ = 0;
  bool mic_had_signal_ = false;
  bool sys_mute_logged_ = false;
};

// The body of the thread "hud-audio-mixer". Returns when the stop flag is seen or the PCM channel
// has no receiver any more.
void mixer_loop(MixerInputs inputs);

}  // namespace hud_audio
