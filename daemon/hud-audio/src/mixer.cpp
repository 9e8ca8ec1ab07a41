/*
 * Turns two independently filled sample rings into evenly sized two-channel frames. The loop
 * sleeps until enough samples were pushed or a poll interval passes, runs one tick, hands over the
 * frame if there is one, and publishes the push counts that should wake it next. A tick drains the
 * rings into accumulators, reports when a window has ended, and then decides between a full frame,
 * a padded one and none. The push counts must be read before the tick and the marks published
 * after it.
 */
#include "hud_audio/mixer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "hud_log/log.hpp"
#include "pcm_convert.hpp"

namespace hud_audio {

namespace {
using namespace std::chrono_literals;
// The longest sleep without a push, and so the longest an idle loop takes to notice the stop flag.
// The constructor logs it as the literal "250ms", so change both together.
constexpr auto kPoll = 250ms;
// The report's "2s" title, its "seconds" value of 10 and its after_seconds factor of 2 all assume
// this length.
constexpr auto kReportEvery = 2s;
constexpr auto T = hud_log::target::mixer;

// Level on the 16-bit scale: 960 samples of 0.5 sum to 240, the root of 240 / 960 is 0.5, and the
// result is 16383. A count of 0 is divided as 1 and gives 0. Signals below one 16-bit step also
// come out as 0.
std::int64_t rms16(double sum_sq, std::uint64_t count) {
  return static_cast<std::int64_t>(std::sqrt(sum_sq / static_cast<double>(std::max<std::uint64_t>(count, 1))) *
                                   32767.0);
}

std::int64_t wall_clock_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms;
}
}  // namespace

// Runs the sample through the same conversion as real frames, with the second channel muted, and
// reads the first channel back low byte first, so the two can't drift apart.
std::int16_t sample_to_i16(float s) noexcept {
  std::uint8_t b[4];
  detail::write_pairs(&s, false, &s, true, 1, b);
  return static_cast<std::int16_t>(b[0] | b[1] << 8);
}

void try_emit_audio_status(const quern::Sender<hud_ipc::Event>& events, std::string_view state,
                           std::optional<std::string> short_) {
  (void)events.try_send(hud_ipc::ev::AudioStatus{std::string(state), std::nullopt, std::move(short_), std::nullopt});
}

// s_ is the samples per channel in a frame: 48000 × 20 / 1000 = 960. The initialisers read in_ and
// s_, so those members must stay declared first. At 960 an accumulator has room for 8704 samples,
// while drain needs at most its cap of 3840 plus a batch of 4096, so it never reallocates.
MixerCore::MixerCore(MixerInputs inputs, Clock::time_point now)
    : in_(std::move(inputs)),
      s_(static_cast<std::size_t>(std::uint64_t{in_.config.sample_rate} * in_.config.frame_ms / 1000)),
      starve_(std::chrono::milliseconds(in_.config.starve_ms)),
      stereo_(in_.config.mode == CaptureMode::StereoMicSck),
      mic_acc_(8 * s_ + 1024),
      sys_acc_(8 * s_ + 1024),
      mic_frame_(s_),
      sys_frame_(s_),
      window_start_(now) {
  hud_log::info(T, "mixer online",
                {{"target_samples", s_},
                 hud_log::Field::raw("starve", std::to_string(in_.config.starve_ms) + "ms"),
                 hud_log::Field::raw("poll", "250ms"),
                 hud_log::Field::raw("mode", capture_mode_name(in_.config.mode))});
}

void MixerCore::emit(hud_ipc::Event e) { (void)in_.events.try_send(std::move(e)); }

// Moves the live samples to the front only when the back lacks room, and grows only if that isn't
// enough. With head_ 2000, end_ 5000 and room for 8704, asking for 4096 moves 3000 samples to the
// front and then fits. The returned pointer holds until the next call that may move the buffer.
float* SampleQueue::reserve_back(std::size_t n) {
  if (end_ + n > buf_.size()) {
    const auto live = size();
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(head_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
              buf_.begin());
    head_ = 0;
    end_ = live;
    if (end_ + n > buf_.size()) buf_.resize(end_ + n);
  }
  return buf_.data() + end_;
}

void SampleQueue::append(const float* p, std::size_t n) {
  std::copy_n(p, n, reserve_back(n));
  commit(n);
}

void SampleQueue::take_padded(float* out, std::size_t n) {
  const auto k = std::min(n, size());
  std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(head_), k, out);
  std::fill(out + k, out + n, 0.0f);
  head_ += k;
  // Resetting an emptied queue regains the whole buffer without copying anything.
  if (head_ == end_) head_ = end_ = 0;
}

// Keeps at most four frames, dropping the oldest so that a backlog can't add ever more delay. With
// a cap of 3840, 500 samples held and 4196 in the ring, the first batch drops 756 and the
// remaining 100 samples drop 100 more.
void MixerCore::drain(quern::SampleRing& ring, SampleQueue& acc, std::atomic<std::uint64_t>& drops) {
  // Appending a batch and then trimming the front keeps exactly what dropping the oldest sample
  // before each append would keep, and counts the same drops.
  constexpr std::size_t kBatch = 4096;
  const auto cap = 4 * s_;
  std::uint64_t dropped = 0;
  for (;;) {
    const auto n = ring.pop_many(acc.reserve_back(kBatch), kBatch);
    acc.commit(n);
    if (acc.size() > cap) {
      dropped += acc.size() - cap;
      acc.drop_front(acc.size() - cap);
    }
    if (n < kBatch) break;
  }
  if (dropped) drops.fetch_add(dropped, std::memory_order_relaxed);
}

// Yields at most one frame; whatever is left stays in the accumulators for the next tick. If both
// sides hold a full frame it is cut at once, and if neither does nothing is cut. If just one does,
// the other gets starve_ to catch up before it is padded.
MixerCore::Tick MixerCore::tick(Clock::time_point now, std::int64_t wall_ms) {
  Tick out;
  const std::size_t mic_before = mic_acc_.size();
  drain(*in_.mic_ring, mic_acc_, in_.stats->mic_accum_drops);
  if (stereo_) drain(*in_.sys_ring, sys_acc_, in_.stats->sys_accum_drops);

  const std::size_t mic_avail = std::min(s_, mic_acc_.size());
  const std::size_t sys_avail = stereo_ ? std::min(s_, sys_acc_.size()) : s_;
  const bool mic_muted = in_.mic_muted->load(std::memory_order_relaxed);
  const bool sys_muted = in_.sys_muted->load(std::memory_order_relaxed);

  // Announces a mute change at once instead of at the end of the window, with the states and
  // levels of the last report. Before the first report there are none to repeat.
  if (reported_ && (mic_muted != last_ch0_.muted || sys_muted != last_ch1_.muted)) {
    last_ch0_.muted = mic_muted;
    last_ch1_.muted = sys_muted;
    emit(hud_ipc::ev::AudioState{last_ch0_, last_ch1_});
  }

  ++ticks_;
  mic_avail_sum_ += mic_avail;
  sys_avail_sum_ += sys_avail;
  // Runs before the frame is cut, so this tick's frame counts towards the next window.
  if (now - window_start_ >= kReportEvery) report(now, mic_avail, sys_avail, mic_muted, sys_muted);

  const bool mic_ready = mic_acc_.size() >= s_;
  const bool sys_ready = !stereo_ || sys_acc_.size() >= s_;
  auto take = [this](SampleQueue& acc, std::vector<float>& frame) { acc.take_padded(frame.data(), s_); };

  if (mic_ready && sys_ready) {
    if (starving_ != Short::none) try_emit_audio_status(in_.events, "mixer_recovered");
    take(mic_acc_, mic_frame_);
    if (stereo_) take(sys_acc_, sys_frame_);
    else std::fill(sys_frame_.begin(), sys_frame_.end(), 0.0f);
    starving_ = Short::none;
    short_since_.reset();
    out.frame = build_frame(wall_ms);
    return out;
  }
  if (!mic_ready && !sys_ready) {
    // Once a side is starving the timer is kept. Cutting a padded frame usually leaves both sides
    // short, and a restarted timer would make each later frame wait starve_ again.
    if (starving_ == Short::none) short_since_.reset();
    return out;
  }
  // Exactly one side is ready.
  if (!short_since_ || short_since_mic_ready_ != mic_ready) {
    // The wait starts over when the shortage moves to the other side, since that side hasn't been
    // given its time yet.
    short_since_ = now;
    short_since_mic_ready_ = mic_ready;
    return out;
  }
  if (now - *short_since_ < starve_) return out;
  // Without system audio its side is always "ready", so padding at every wake would cut half-empty
  // frames at the microphone's callback pace once it delivers again in pieces smaller than a frame:
  // wait for the frame to fill while samples arrive; pad only a tick that brought nothing.
  if (!stereo_ && mic_acc_.size() > mic_before) return out;
  const Short side = mic_ready ? Short::sys : Short::mic;
  // Sent when padding begins or changes sides, not for every padded frame.
  if (starving_ != side) {
    try_emit_audio_status(in_.events, "mixer_starving", side == Short::mic ? "mic" : "sys");
    starving_ = side;
  }
  // The short side still gives what it has: 300 samples become 300 followed by 660 zeros.
  take(mic_acc_, mic_frame_);
  if (stereo_) take(sys_acc_, sys_frame_);
  else std::fill(sys_frame_.begin(), sys_frame_.end(), 0.0f);
  out.frame = build_frame(wall_ms);
  return out;
}

// Each mark is the earlier push count plus what the accumulator lacks for a frame: a count of
// 10000 with 400 of 960 held gives 10560. A side that still holds a whole frame lacks 0, so its
// mark is already reached. While a side is short or starving the marks add nothing to the counts.
FrameMarks MixerCore::next_marks(const Pushed& before_tick) const {
  auto missing = [this](const SampleQueue& acc) { return s_ - std::min(s_, acc.size()); };
  if (short_since_ || starving_ != Short::none) return FrameMarks{before_tick.mic, before_tick.sys, s_, true};
  return FrameMarks{before_tick.mic + missing(mic_acc_), stereo_ ? before_tick.sys + missing(sys_acc_) : 0, s_, false};
}

quern::PcmFrame MixerCore::build_frame(std::int64_t wall_ms) {
  // The sums are taken before any mute: the report shows what was captured.
  mic_sq_ += detail::sum_squares(mic_frame_.data(), s_);
  sys_sq_ += detail::sum_squares(sys_frame_.data(), s_);
  summed_ += s_;
  std::vector<std::uint8_t> bytes(4 * s_);
  // The mutes are read again here, so a change during the tick already affects this frame, though
  // its event follows in the next tick.
  detail::write_pairs(mic_frame_.data(), in_.mic_muted->load(std::memory_order_relaxed), sys_frame_.data(),
                      in_.sys_muted->load(std::memory_order_relaxed), s_, bytes.data());
  ++emitted_;
  // seq_ is only stamped here; frame_sent advances it after the hand-over.
  return quern::PcmFrame{quern::SharedBytes(std::move(bytes)), seq_, wall_ms < 0 ? 0 : wall_ms};
}

void MixerCore::report(Clock::time_point now, std::size_t mic_avail, std::size_t sys_avail, bool mic_muted,
                       bool sys_muted) {
  const auto ticks = std::max<std::uint64_t>(ticks_, 1);
  const std::uint64_t avg_mic = mic_avail_sum_ / ticks;
  const std::uint64_t avg_sys = sys_avail_sum_ / ticks;
  const std::int64_t rms_mic = rms16(mic_sq_, summed_);
  const std::int64_t rms_sys = rms16(sys_sq_, summed_);
  const auto mode = capture_mode_name(in_.config.mode);

  hud_log::info(T, "mixer 2s state",
                {{"emitted", emitted_},
                 {"ticks", ticks_},
                 {"avg_mic_drain", avg_mic},
                 {"avg_sys_drain", avg_sys},
                 {"last_mic", mic_avail},
                 {"last_sys", sys_avail},
                 {"rms_mic", rms_mic},
                 {"rms_sys", rms_sys},
                 {"mic_muted", mic_muted},
                 {"sys_muted", sys_muted},
                 {"mic_accum_drops", in_.stats->mic_accum_drops.load(std::memory_order_relaxed)},
                 {"sys_accum_drops", in_.stats->sys_accum_drops.load(std::memory_order_relaxed)},
                 hud_log::Field::raw("mode", mode)});

  // Logs a mute once per change, and only at a window's end, so a mute undone within one window
  // leaves no log line.
  if (stereo_ && sys_muted != sys_mute_logged_) {
    if (sys_muted)
      hud_log::warn(T,
                    "ch1 (system audio) is MUTED — the interviewer will NOT be transcribed. Everything downstream "
                    "will look healthy and report silence.",
                    {{"rms_sys_before_mute", rms_sys}});
    else hud_log::info(T, "ch1 (system audio) unmuted — interviewer audible again");
    sys_mute_logged_ = sys_muted;
  }

  if (!mic_muted && avg_mic != 0) {
    if (rms_mic > 0) {
      mic_had_signal_ = true;
    } else if (mic_had_signal_) {
      hud_log::warn(T,
                    "microphone went to DIGITAL SILENCE mid-session while still delivering samples — the capture "
                    "device is gating the signal (Intel Smart Sound / 'Audio enhancements' / noise suppression). "
                    "Speech is being cut into fragments. Disable audio enhancements on the input device, or use a "
                    "different microphone.",
                    {{"avg_mic_drain", avg_mic}});
      // Disarmed after one warning until a window with signal arms it again, so a long silence
      // isn't logged every window.
      mic_had_signal_ = false;
    }
  }

  if (stereo_) {
    if (!sys_muted && avg_sys != 0 && rms_sys == 0)
      hud_log::warn(T,
                    "system audio is DRAINING but every sample is zero — the playback endpoint is producing digital "
                    "silence (app muted in Volume Mixer, or output routed to a different device)",
                    {{"avg_sys_drain", avg_sys}});
    if (avg_sys == 0) {
      // Compares with == to warn once, after 5 windows of 2 s. The count keeps rising so that the
      // recovery line can give the length: 7 windows are logged as 14 seconds.
      if (++empty_sys_windows_ == 5)
        hud_log::warn(T,
                      "system audio has produced NOTHING — the interviewer will not be transcribed. WASAPI loopback "
                      "captures only the DEFAULT playback device; check that call audio is routed to it.",
                      {{"seconds", 10}, {"avg_mic_drain", avg_mic}, hud_log::Field::raw("mode", mode)});
    } else {
      if (empty_sys_windows_ >= 5)
        hud_log::info(T, "system audio recovered — frames arriving again", {{"after_seconds", empty_sys_windows_ * 2}});
      empty_sys_windows_ = 0;
    }
  }

  last_ch0_ = {mic_muted, avg_mic == 0 ? "no_frames" : "ok", rms_mic};
  last_ch1_ = {sys_muted, !stereo_ ? "disabled" : avg_sys == 0 ? "no_render_stream" : "ok", rms_sys};
  reported_ = true;
  emit(hud_ipc::ev::AudioState{last_ch0_, last_ch1_});

  // The next window starts at this tick, not 2 s after the last start, so a late tick isn't
  // followed by a burst of short windows.
  window_start_ = now;
  ticks_ = emitted_ = mic_avail_sum_ = sys_avail_sum_ = summed_ = 0;
  mic_sq_ = sys_sq_ = 0;
}

void mixer_loop(MixerInputs inputs) {
  // Copied before `inputs` is moved into the core; the rest is read through core.inputs().
  auto stop = inputs.stop;
  auto stats = inputs.stats;
  MixerCore core(std::move(inputs), MixerCore::Clock::now());
  const auto& in = core.inputs();
  while (!stop->load(std::memory_order_relaxed)) {
    {
      // Checked after the marks were published: a push that still read the old ones is counted.
      std::unique_lock lk(stats->wake_lock);
      const auto deadline = MixerCore::Clock::now() + kPoll;
      stats->wake.wait_until(lk, deadline, [&] { return stats->has_work(); });
    }

    // Read before the drain. If 1000 samples were pushed, 560 are missing and 200 more arrive
    // after the drain, reading now gives a mark of 1560; reading later would give 1760 and wake
    // the mixer too late.
    const Pushed before = stats->pushed();
    auto t = core.tick(MixerCore::Clock::now(), wall_clock_ms());
    if (t.frame) {
      // Waits while the channel is full and fails only when it is closed, which ends the thread
      // even without the stop flag.
      if (!in.pcm.blocking_send(std::move(*t.frame))) {
        hud_log::warn(T, "mixer: pcm channel closed — daemon shutting down");
        hud_log::info(T, "mixer stopped");
        return;
      }
      core.frame_sent();
    }
    stats->publish(core.next_marks(before));
  }
  hud_log::info(T, "mixer stopped");
}

}  // namespace hud_audio
