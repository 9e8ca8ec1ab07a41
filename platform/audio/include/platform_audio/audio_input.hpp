// The microphone layer: input devices, their supported configurations, and input streams with a
// data callback and an error callback. A backend implements AudioInputHost (PulseAudio in
// platform/pulse, the scripted fake in platform/audio/fake).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform_audio {

// An input device as the backend knows it. `id` is opaque to callers.
struct InputDevice {
  std::string id;
};

enum class SampleFormat : std::uint8_t { f32, i16, i32, u8, other };

// One supported range of input configurations.
struct InputConfigRange {
  std::uint16_t channels = 1;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  std::uint32_t min_buffer_frames = 0;  // 0/0: the device does not say
  std::uint32_t max_buffer_frames = 0;
  SampleFormat format = SampleFormat::f32;
};

struct DeviceListing {
  InputDevice device;
  bool supports_input = false;  // offers at least one input configuration
};

// The buffer size of a stream: the device's default, or a fixed number of frames.
struct BufferSize {
  std::optional<std::uint32_t> fixed_frames;  // nothing: the device default
};

struct StreamRequest {
  std::uint16_t channels = 1;
  std::uint32_t rate = 48000;
  BufferSize buffer;
  // Samples are always 32-bit float, interleaved.
};

// Called on the backend's audio thread with interleaved samples: must not block or allocate.
using DataCallback = std::function<void(std::span<const float> interleaved)>;
// Called on a backend thread with a description of what failed (the device went away, ...).
using ErrorCallback = std::function<void(const std::string& description)>;

// A built stream. Destroying it stops the stream and releases the device; after the destructor
// returns no callback runs any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts the stream if it is not running.
  virtual std::expected<void, std::string> play() = 0;
};

// Error descriptions a backend uses for the common failures, so that logs read the same on every
// backend.
namespace device_error {
inline constexpr const char* not_available =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr const char* config_not_supported = "The requested stream configuration is not supported by the device.";
inline constexpr const char* invalid_argument = "The requested device does not support this capability (invalid argument)";
inline constexpr const char* backend_prefix = "A backend-specific error has occurred: ";
inline constexpr const char* stream_gone = "the device associated with the stream is no longer available";
}  // namespace device_error

// All calls may block briefly (server round trips); call them from a plain thread.
class AudioInputHost {
 public:
  virtual ~AudioInputHost() = default;

  // The system's current default input device, or nothing.
  virtual std::optional<InputDevice> default_input_device() = 0;
  // Every device in the system's order.
  virtual std::expected<std::vector<DeviceListing>, std::string> list_devices() = 0;
  virtual std::expected<std::string, std::string> device_name(const InputDevice& device) = 0;
  virtual std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(
      const InputDevice& device) = 0;
  // A stream with `request`, not yet playing. A rate the device cannot run at, or a fixed buffer
  // outside its range, fails with device_error::config_not_supported.
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const InputDevice& device, const StreamRequest& request, DataCallback on_data, ErrorCallback on_error) = 0;
};

}  // namespace platform_audio
