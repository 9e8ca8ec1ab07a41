/*
 * Records from a PulseAudio source as native-endian 32-bit floats and hands the samples to
 * callbacks on the loop thread. open() connects the loop, creates the stream and blocks until it
 * is ready or has failed; on_read then drains what the server delivers, and on_state watches for
 * the stream's end. ready_ separates the two phases: before it is set a failure is returned by
 * open(), afterwards it goes to on_failure, once. Stream state is touched under the loop's lock,
 * which callers take and callbacks already have.
 */
#include "platform_pulse/record_stream.hpp"

#include "operation_wait.hpp"

#include <algorithm>
#include <cstring>

namespace platform_pulse {

pa_buffer_attr record_buffer_attr(const pa_sample_spec& spec, uint32_t fragment_frames) {
  // The default fragment is 10 ms: at 48000 Hz that is 480 frames, or 1920 bytes for mono floats.
  // The minimum of 1 keeps rates below 100 Hz from giving an empty fragment.
  if (fragment_frames == 0) fragment_frames = std::max<uint32_t>(spec.rate / 100, 1);
  pa_buffer_attr attr;
  // The value -1 leaves a field to the server; tlength, prebuf and minreq matter only for
  // playback.
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = fragment_frames * static_cast<uint32_t>(pa_frame_size(&spec));
  return attr;
}

RecordStream::RecordStream(PulseLoop& loop, RecordCallbacks callbacks)
    : loop_(loop), callbacks_(std::move(callbacks)) {}

std::expected<std::unique_ptr<RecordStream>, PulseError> RecordStream::open(PulseLoop& loop, const RecordSpec& spec,
                                                                            RecordCallbacks callbacks,
                                                                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pa_sample_spec sample{PA_SAMPLE_FLOAT32NE, spec.rate, spec.channels};
  if (!pa_sample_spec_valid(&sample)) {
    return std::unexpected(PulseError{PA_ERR_INVALID, "record: invalid sample format"});
  }
  // connect() takes and releases the lock itself, so the context has to be fetched again below
  // under a new lock and may be gone by then.
  if (auto connected = loop.connect(timeout); !connected) return std::unexpected(connected.error());

  // Declared before the lock, so that on an early return the lock is released first and the
  // destructor can then take it for its own clean-up.
  std::unique_ptr<RecordStream> self(new RecordStream(loop, std::move(callbacks)));
  PulseLoop::Lock lock(loop);
  pa_context* context = loop.context(lock);
  if (!context) return std::unexpected(PulseError{PA_ERR_CONNECTIONTERMINATED, "record: not connected"});
  self->stream_ = pa_stream_new(context, spec.stream_name.c_str(), &sample, nullptr);
  if (!self->stream_) return std::unexpected(pulse_error(loop.last_error(lock), "record"));
  self->spec_ = sample;

  const pa_buffer_attr attr = record_buffer_attr(sample, spec.fragment_frames);
  pa_stream_set_state_callback(self->stream_, &RecordStream::on_state, self.get());
  pa_stream_set_read_callback(self->stream_, &RecordStream::on_read, self.get());
  // ADJUST_LATENCY lets the server tune the source's own latency to the fragment size asked for.
  // Of the optional flags below, DONT_MOVE ties the stream to its source, START_CORKED keeps it
  // paused until resume(), and FAIL_ON_SUSPEND makes a suspended source an error.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_NOT_MONOTONIC |
                                              PA_STREAM_AUTO_TIMING_UPDATE);
  if (spec.follow == Follow::never) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
  if (spec.start == Start::paused) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
  if (spec.on_suspend == OnSuspend::refuse) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_FAIL_ON_SUSPEND);
  const char* device = spec.source.empty() ? nullptr : spec.source.c_str();
  if (pa_stream_connect_record(self->stream_, device, &attr, flags) < 0) {
    return std::unexpected(pulse_error(loop.last_error(lock), "record connect"));
  }

  pa_stream* stream = self->stream_;
  const bool settled = loop.wait_until(lock, deadline, [stream] {
    const auto state = pa_stream_get_state(stream);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  });
  if (!settled) return std::unexpected(PulseError{PA_ERR_TIMEOUT, "record connect: timed out"});
  if (pa_stream_get_state(stream) != PA_STREAM_READY) {
    return std::unexpected(pulse_error(loop.last_error(lock), "record connect"));
  }

  // The server may grant a fragment size other than the one requested, so the granted one is kept.
  if (const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream)) self->fragment_bytes_ = got->fragsize;
  if (const char* name = pa_stream_get_device_name(stream)) self->source_ = name;
  // The server may hand over more than one fragment at a time after a stall; the scratch holds
  // up to a second, and larger deliveries are passed on in pieces of that size.
  self->scratch_.resize(std::max<size_t>(sample.rate * sample.channels, self->fragment_bytes_ / 4));
  self->ready_ = true;
  return self;
}

namespace {
struct Outcome {
  PulseLoop* loop;
  bool success = false;
};
void on_success(pa_stream*, int success, void* user) {
  auto* outcome = static_cast<Outcome*>(user);
  // Stored before the wake-up, so the waiter in resume() finds the result in place.
  outcome->success = success != 0;
  outcome->loop->wake();
}
}  // namespace

std::expected<void, PulseError> RecordStream::resume(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  PulseLoop::Lock lock(loop_);
  if (failed_ || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
    return std::unexpected(PulseError{PA_ERR_BADSTATE, "record resume: stream is gone"});
  }
  Outcome outcome{&loop_};
  pa_operation* op = pa_stream_cork(stream_, 0, &on_success, &outcome);
  if (auto done = await_operation(loop_, lock, op, deadline, "record resume"); !done) return done;
  // A finished operation only means that the server answered; whether it agreed is in the outcome.
  if (!outcome.success) return std::unexpected(pulse_error(loop_.last_error(lock), "record resume"));
  return {};
}

RecordStream::~RecordStream() {
  if (!stream_) return;
  PulseLoop::Lock lock(loop_);
  // Cleared before disconnecting, whose state change would otherwise reach on_state while this
  // object is being destroyed. Once the lock is held and these are gone, no callback can use it.
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

void RecordStream::on_state(pa_stream* s, void* user) {
  auto* self = static_cast<RecordStream*>(user);
  // Comes before the early return below, because open() waits for state changes while ready_ is
  // still false.
  self->loop_.wake();
  const auto state = pa_stream_get_state(s);
  if (PA_STREAM_IS_GOOD(state) || !self->ready_ || self->failed_) return;
  self->failed_ = true;
  if (!self->callbacks_.on_failure) return;
  // A stream killed because its source went away reports the kill on the context.
  const int code = pa_context_errno(pa_stream_get_context(s));
  // A code of PA_OK would describe a failure as success, so it is replaced by PA_ERR_KILLED.
  self->callbacks_.on_failure(pulse_error(code == PA_OK ? PA_ERR_KILLED : code, "record stream"));
}

void RecordStream::on_read(pa_stream* s, size_t, void* user) {
  auto* self = static_cast<RecordStream*>(user);
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_readable_size(s) > 0) {
    // Zero bytes means the buffer is empty, and libpulse allows no drop in that case.
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    // data is null for a hole (the server lost samples); it still has to be dropped to move on.
    if (data) {
      self->deliver(data, bytes);
    } else if (self->callbacks_.on_hole) {
      self->callbacks_.on_hole(bytes);
    }
    // Comes after the callbacks, because dropping the fragment invalidates data; without it the
    // next peek would return the same fragment.
    pa_stream_drop(s);
  }
}

void RecordStream::deliver(const void* data, size_t bytes) {
  if (!callbacks_.on_data) return;
  const size_t frame = pa_frame_size(&spec_);
  // Cuts off an incomplete last frame: with 8-byte stereo frames, 1004 bytes give 1000 usable
  // ones.
  const size_t usable = bytes - bytes % frame;
  // Aligned data is passed on without a copy; only misaligned data goes through the scratch
  // buffer.
  if (reinterpret_cast<uintptr_t>(data) % alignof(float) == 0) {
    callbacks_.on_data({static_cast<const float*>(data), usable / sizeof(float)});
    return;
  }
  // Rounded down to whole frames so that no piece splits one. With a scratch of 96000 floats and
  // 8-byte frames a chunk is 384000 bytes, and 1000000 bytes go out as 384000, 384000 and 232000.
  const size_t chunk = (scratch_.size() * sizeof(float)) / frame * frame;
  const auto* bytes_in = static_cast<const std::byte*>(data);
  for (size_t offset = 0; offset < usable; offset += chunk) {
    const size_t n = std::min(chunk, usable - offset);
    std::memcpy(scratch_.data(), bytes_in + offset, n);
    callbacks_.on_data({scratch_.data(), n / sizeof(float)});
  }
}

}  // namespace platform_pulse
