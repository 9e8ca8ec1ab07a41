/*
 * Keeps a PulseAudio playback stream running on silence and mixes in sine bursts on request,
 * noting the wall-clock time at which each should be heard. start() connects and waits for the
 * stream; from then on PulseAudio calls on_write() whenever it wants data, and that calls fill().
 * burst() only leaves a request, which fill() picks up at its next buffer. The request, the
 * playing burst and the onset list are shared between threads under m_.
 */
#include "pulse_testing/tone_player.hpp"

#include <chrono>
#include <cmath>
#include <numbers>

namespace pulse_testing {

namespace {
int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

std::expected<std::unique_ptr<TonePlayer>, std::string> TonePlayer::start(const std::string& server,
                                                                         const std::string& sink,
                                                                         unsigned rate, unsigned channels) {
  std::unique_ptr<TonePlayer> self(new TonePlayer());
  self->rate_ = rate;
  self->channels_ = channels;
  auto loop = platform_pulse::PulseLoop::create({.server = server, .client_name = "tone-player"});
  if (!loop) return std::unexpected(loop.error().text);
  self->loop_ = std::move(*loop);
  if (auto c = self->loop_->connect(std::chrono::seconds(5)); !c) return std::unexpected(c.error().text);

  // Declared after `self`, so an early return releases this lock before the destructor of
  // TonePlayer takes it again to clean up the stream.
  platform_pulse::PulseLoop::Lock lock(*self->loop_);
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, uint8_t(channels)};
  self->stream_ = pa_stream_new(self->loop_->context(lock), "tone", &spec, nullptr);
  if (!self->stream_) return std::unexpected("tone player: pa_stream_new failed");
  pa_buffer_attr attr;
  // A field of -1 leaves the choice to the server. The short target keeps bursts prompt: 10 ms of
  // 48000 Hz stereo float is 480 frames of 8 bytes, or 3840 bytes.
  attr.maxlength = uint32_t(-1);
  attr.tlength = uint32_t(pa_usec_to_bytes(10000, &spec));
  attr.prebuf = uint32_t(-1);
  attr.minreq = uint32_t(pa_usec_to_bytes(5000, &spec));
  attr.fragsize = uint32_t(-1);
  // Set before connecting so that the first request for data finds its callback.
  pa_stream_set_write_callback(self->stream_, &TonePlayer::on_write, self.get());
  // The two timing flags keep latency figures flowing, which on_write() needs to date an onset.
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                       PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_playback(self->stream_, sink.c_str(), &attr, flags, nullptr, nullptr) < 0) {
    return std::unexpected("tone player: connect failed");
  }
  pa_stream* s = self->stream_;
  // The wait also ends when the stream fails, so the state has to be checked once more afterwards.
  const bool ready = self->loop_->wait_until(
      lock, std::chrono::steady_clock::now() + std::chrono::seconds(5), [s] {
        const auto st = pa_stream_get_state(s);
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
      });
  if (!ready || pa_stream_get_state(s) != PA_STREAM_READY) return std::unexpected("tone player: not ready");
  return self;
}

TonePlayer::~TonePlayer() {
  if (stream_) {
    platform_pulse::PulseLoop::Lock lock(*loop_);
    // Cleared under the loop's lock before the stream goes, so no callback can reach a player that
    // is being destroyed.
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
}

void TonePlayer::burst(double hz, std::chrono::milliseconds length, double amplitude) {
  std::lock_guard lock(m_);
  pending_hz_ = hz;
  amplitude_ = amplitude;
  // 100 ms at 48000 Hz gives 4800 frames. A request that has not started yet is replaced by a
  // later one; one made during a burst waits until that burst has ended.
  pending_frames_ = size_t(length.count()) * rate_ / 1000;
}

std::vector<int64_t> TonePlayer::onsets_us() {
  std::lock_guard lock(m_);
  return onsets_;
}

void TonePlayer::on_write(pa_stream* s, size_t nbytes, void* user) {
  auto* self = static_cast<TonePlayer*>(user);
  void* buffer = nullptr;
  // PulseAudio may offer a buffer of another size than requested, so `bytes` counts from here on.
  size_t bytes = nbytes;
  if (pa_stream_begin_write(s, &buffer, &bytes) < 0 || !buffer) return;
  pa_usec_t latency = 0;
  int negative = 0;
  const int64_t now = wall_us();
  // The latency is how long a sample written now takes to be heard, so now + queued dates the
  // first frame of this buffer. An unknown or negative latency counts as zero.
  const int64_t queued = pa_stream_get_latency(s, &latency, &negative) == 0 && !negative ? int64_t(latency) : 0;
  const size_t frame = sizeof(float) * self->channels_;
  self->fill(static_cast<float*>(buffer), bytes / frame, now + queued);
  pa_stream_write(s, buffer, bytes / frame * frame, nullptr, 0, PA_SEEK_RELATIVE);
}

void TonePlayer::fill(float* out, size_t frames, int64_t onset_us) {
  std::lock_guard lock(m_);
  // A burst starts at the head of a buffer and nowhere else, which is what makes onset_us the time
  // of its first sample. The phase restarts so that it begins at a zero crossing.
  if (pending_frames_ > 0 && left_ == 0) {
    hz_ = pending_hz_;
    left_ = pending_frames_;
    pending_frames_ = 0;
    phase_ = 0;
    onsets_.push_back(onset_us);
  }
  for (size_t i = 0; i < frames; ++i) {
    float v = 0;
    // Once the burst is used up the rest of the buffer is silence, and the stream keeps running.
    if (left_ > 0) {
      v = float(amplitude_ * std::sin(2 * std::numbers::pi * hz_ * double(phase_++) / rate_));
      --left_;
    }
    for (unsigned c = 0; c < channels_; ++c) out[i * channels_ + c] = v;
  }
}

}  // namespace pulse_testing
