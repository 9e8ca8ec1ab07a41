#pragma once
// System audio on PulseAudio: what the machine plays is the monitor of the default sink, the one
// "display" there is to capture.
//
// Thread rules:
//  - PulseSystemAudio's methods and SystemAudioStream's stop() and destructor are called from
//    ordinary threads, never from the callbacks; every call that waits is bounded by its limit.
//  - on_samples runs on the PulseAudio loop thread for every fragment (about 10 ms) and must not
//    block or allocate.
//  - on_stopped runs on the loop thread at most once per stream, when a running stream dies (the
//    server went away, the sink was removed); it must not block.
//  - The server connection is rebuilt by the next find_display()/start() after it failed.
#include "platform_pulse/record_stream.hpp"

namespace sonavox::pulse {

// A failure with the server's error code (PA_ERR_*) and its description.
struct CaptureFailure {
  int code = 0;
  std::string description;
};

// What the samples are: always 32-bit floats, interleaved.
struct CaptureFormat {
  uint16_t channels = 0;
  bool interleaved = true;
  uint32_t rate = 0;
  uint16_t bits = 32;
};

struct CaptureDisplay {
  std::string sink;     // the default sink
  std::string monitor;  // its monitor source
};

class SystemAudioStream {
 public:
  // Ends delivery at once: disconnecting needs no answer from the server, so a dead server
  // cannot hold it up. No callback runs after it returns.
  void stop() { stream_.reset(); }
  const CaptureFormat& format() const { return format_; }
  // The monitor being recorded; empty after stop().
  std::string source() const { return stream_ ? stream_->source() : std::string(); }

 private:
  friend class PulseSystemAudio;
  SystemAudioStream(std::shared_ptr<PulseLoop> loop, std::unique_ptr<RecordStream> stream,
                    CaptureFormat format)
      : loop_(std::move(loop)), stream_(std::move(stream)), format_(format) {}
  std::shared_ptr<PulseLoop> loop_;  // declared first: outlives the stream
  std::unique_ptr<RecordStream> stream_;
  CaptureFormat format_;
};

class PulseSystemAudio {
 public:
  static std::expected<PulseSystemAudio, CaptureFailure> create(LoopOptions options = {});

  // The default sink and its monitor. Connects (again, after a lost server) within `limit`.
  std::expected<CaptureDisplay, CaptureFailure> find_display(std::chrono::milliseconds limit);

  using SamplesCallback = std::function<void(std::span<const float> samples, const CaptureFormat&)>;
  using StoppedCallback = std::function<void(const CaptureFailure&)>;
  // Records the display's monitor at `rate` with `channels`, waiting at most `limit` until samples
  // can flow. The stream follows no other source: when its sink goes, it stops with an error.
  std::expected<std::unique_ptr<SystemAudioStream>, CaptureFailure> start(
      const CaptureDisplay& display, uint32_t rate, uint16_t channels, SamplesCallback on_samples,
      StoppedCallback on_stopped, std::chrono::milliseconds limit);

 private:
  explicit PulseSystemAudio(std::shared_ptr<PulseLoop> loop) : loop_(std::move(loop)) {}
  std::shared_ptr<PulseLoop> loop_;
};

// A server error as a capture failure: the code and the server's own text for it.
CaptureFailure capture_failure(const PulseError& error);

}  // namespace sonavox::pulse
