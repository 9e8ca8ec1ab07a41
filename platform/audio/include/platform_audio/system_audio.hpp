// The system-audio layer: capture of what the machine plays (on Linux the monitor of the default
// sink), started asynchronously with a completion, reporting the stream's death with an error
// code. A new start after a death is a restart. A backend implements SystemAudioCapture.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform_audio {

// The layout of delivered buffers, when the backend can tell.
struct SystemAudioFormat {
  std::uint16_t channels = 1;
  bool interleaved = true;
  std::uint32_t sample_rate = 48000;
  std::uint16_t bits = 32;
};

// One delivered buffer: bytes of 32-bit float samples. `data` is null when the buffer carried no
// data (a hole in the stream); `format` is nothing when the buffer had no readable description.
struct SystemAudioBuffer {
  const std::byte* data = nullptr;
  std::size_t length = 0;
  std::optional<SystemAudioFormat> format;
};

struct SystemAudioError {
  enum class Kind : std::uint8_t {
    permission_denied,  // the user (or policy) declined capture
    no_source,          // nothing to capture from (no display / no default sink)
    other,
  };
  Kind kind = Kind::other;
  std::int64_t code = 0;
  std::string description;
};

struct SystemAudioRequest {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 1;
};

// Called on the backend's capture thread, one buffer at a time (never concurrently).
using SystemAudioDataCallback = std::function<void(const SystemAudioBuffer& buffer)>;
// Called once if a running stream stops by itself, with the backend's error code.
using SystemAudioDiedCallback = std::function<void(std::int64_t code)>;

// A running capture. stop() asks it to end and calls `done` once when it has (possibly on another
// thread, possibly never if the backend hangs: callers bound their wait). Destroying the stream
// releases it; no data callback runs after the destructor returns.
class SystemAudioStream {
 public:
  virtual ~SystemAudioStream() = default;
  virtual void stop(std::function<void()> done) = 0;
};

using SystemAudioStartResult = std::expected<std::unique_ptr<SystemAudioStream>, SystemAudioError>;

class SystemAudioCapture {
 public:
  virtual ~SystemAudioCapture() = default;
  // Whether a capture could start now: finds what start() would capture (on PulseAudio the default
  // sink's monitor) and opens it once, without taking samples, then closes it. Answers that
  // source's name, or why nothing can be captured. Blocks its caller for about `limit` at most;
  // call it from an ordinary thread.
  virtual std::expected<std::string, SystemAudioError> probe(std::chrono::milliseconds limit) = 0;
  // Begins a capture. `completion` is called exactly once, from any thread, when the stream runs
  // or the start failed; a backend that hangs may call it late or never (callers bound their
  // wait and must keep what the completion touches alive: capture it by shared ownership).
  virtual void start(const SystemAudioRequest& request, SystemAudioDataCallback on_data,
                     SystemAudioDiedCallback on_died, std::function<void(SystemAudioStartResult)> completion) = 0;
};

}  // namespace platform_audio
