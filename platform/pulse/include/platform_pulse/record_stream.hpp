#pragma once
// A record stream of 32-bit float samples in native byte order, delivered in small fragments.
//
// Thread rules:
//  - open() and the destructor are called from ordinary threads without the loop lock.
//  - on_data runs on the PulseAudio loop thread for every fragment, with the loop lock held. It
//    receives interleaved samples (whole frames) and must not block or allocate.
//  - on_failure runs on the loop thread at most once, when the stream dies after it was ready
//    (source removed, server gone); it must not block or call into the loop.
//  - Both callbacks are never called again once the destructor has returned.
#include "platform_pulse/pulse_loop.hpp"

#include <span>
#include <vector>

namespace platform_pulse {

// Whether the server may move the stream to another source when its own goes away. A device the
// user named must not be silently replaced.
enum class Follow { allowed, never };
// Whether samples flow as soon as the stream is ready, or only after resume().
enum class Start { running, paused };
// Whether a stream may attach to a suspended source and wait for it (one suspended for idleness
// wakes for the stream), or is refused while its source is held suspended (and ended when it is
// suspended later).
enum class OnSuspend { wait, refuse };

struct RecordSpec {
  std::string source;  // a source name; empty: the server's default source
  uint32_t rate = 48000;
  uint8_t channels = 1;
  uint32_t fragment_frames = 0;  // 0: about 10 ms
  Follow follow = Follow::allowed;
  Start start = Start::running;
  OnSuspend on_suspend = OnSuspend::wait;
  std::string stream_name = "capture";
};

struct RecordCallbacks {
  std::function<void(std::span<const float> interleaved)> on_data;
  std::function<void(const PulseError&)> on_failure;
  // A hole: the server lost `bytes` of samples. Same thread rules as on_data.
  std::function<void(size_t bytes)> on_hole;
};

// The server-side buffering we ask for: fragments of `fragment_frames` frames, or about 10 ms
// when 0; the server picks everything else.
pa_buffer_attr record_buffer_attr(const pa_sample_spec& spec, uint32_t fragment_frames);

class RecordStream {
 public:
  // Connects the loop if needed and waits at most `timeout` for the stream to be ready.
  static std::expected<std::unique_ptr<RecordStream>, PulseError> open(PulseLoop& loop, const RecordSpec& spec,
                                                                       RecordCallbacks callbacks,
                                                                       std::chrono::milliseconds timeout);
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Lets a paused stream deliver, waiting at most `timeout` for the server to confirm.
  std::expected<void, PulseError> resume(std::chrono::milliseconds timeout);

  // The source the server actually attached the stream to.
  const std::string& source() const { return source_; }
  const pa_sample_spec& sample_spec() const { return spec_; }
  uint32_t fragment_bytes() const { return fragment_bytes_; }

 private:
  RecordStream(PulseLoop& loop, RecordCallbacks callbacks);
  static void on_state(pa_stream* s, void* self);
  static void on_read(pa_stream* s, size_t nbytes, void* self);
  void deliver(const void* data, size_t bytes);

  PulseLoop& loop_;
  RecordCallbacks callbacks_;
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
  uint32_t fragment_bytes_ = 0;
  std::string source_;
  bool ready_ = false;
  bool failed_ = false;
  // Holds a fragment when the server hands over memory not aligned for floats; sized at open so
  // the read callback never allocates.
  std::vector<float> scratch_;
};

}  // namespace platform_pulse
