#pragma once
// Microphone input on PulseAudio: every source is an input device (its description is its name),
// and its native sample format is its one supported configuration, so that callers that need
// another rate or channel count convert themselves.
//
// Thread rules:
//  - PulseAudioInput's methods and InputStream's play() and destructor are called from ordinary
//    threads (not from the callbacks); each waits at most the connect limit for the server.
//  - The data callback runs on the PulseAudio loop thread, once per fragment (about 10 ms by
//    default), with interleaved 32-bit float samples. It must not block or allocate.
//  - The error callback runs on the loop thread at most once per stream, when a playing stream
//    dies: the named source went away (never replaced by another) or the server was lost.
#include "platform_pulse/pulse_devices.hpp"
#include "platform_pulse/record_stream.hpp"

#include <optional>

namespace sonavox::pulse {

struct InputDevice {
  std::string id;    // the source's server name
  std::string name;  // the name people see
  bool monitor = false;
};

struct InputConfigRange {
  uint16_t channels = 0;
  uint32_t min_rate = 0;
  uint32_t max_rate = 0;
  uint32_t min_buffer_frames = 0;
  uint32_t max_buffer_frames = 0;
};

// Buffer size of a stream: the backend's default (about 10 ms), or a fixed number of frames.
struct BufferSize {
  std::optional<uint32_t> fixed_frames;
};

// The device layer's descriptions of its failures.
inline constexpr std::string_view kDeviceNotAvailable =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kStreamConfigNotSupported =
    "The requested stream configuration is not supported by the device.";
inline constexpr std::string_view kPlayDeviceGone =
    "the device associated with the stream is no longer available";
inline constexpr std::string_view kBackendSpecific = "A backend-specific error has occurred: ";

// A PulseAudio failure in the device layer's words. `playing` selects the wording used once a
// stream has started.
std::string describe_device_error(const PulseError& error);
std::string describe_play_error(const PulseError& error);

// The configuration a source supports: its native format, with buffers of 1 ms to 2 s.
std::vector<InputConfigRange> native_configs(const SourceInfo& source);

class InputStream {
 public:
  // Starts delivery; a source that vanished meanwhile fails with the device layer's words.
  std::expected<void, std::string> play();
  ~InputStream() = default;

 private:
  friend class PulseAudioInput;
  InputStream(std::shared_ptr<PulseLoop> loop, std::unique_ptr<RecordStream> stream)
      : loop_(std::move(loop)), stream_(std::move(stream)) {}
  std::shared_ptr<PulseLoop> loop_;  // declared first: outlives the stream
  std::unique_ptr<RecordStream> stream_;
};

class PulseAudioInput {
 public:
  static std::expected<PulseAudioInput, std::string> create(
      LoopOptions options = {}, std::chrono::milliseconds connect_limit = std::chrono::seconds(5));

  // The server's default source unless it is a monitor; nothing when there is none or the
  // server cannot be reached.
  std::optional<InputDevice> default_input_device();
  // Every source, in the server's order.
  std::expected<std::vector<InputDevice>, std::string> devices();
  std::expected<std::string, std::string> device_name(const InputDevice& device);
  std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(
      const InputDevice& device);

  using DataCallback = std::function<void(std::span<const float> interleaved)>;
  using ErrorCallback = std::function<void(const std::string& description)>;
  // A paused stream on `device` in exactly the given format. The stream never follows another
  // source: when its own goes away, on_error is called.
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const InputDevice& device, uint16_t channels, uint32_t rate, BufferSize buffer,
      DataCallback on_data, ErrorCallback on_error);

 private:
  PulseAudioInput(std::shared_ptr<PulseLoop> loop, std::chrono::milliseconds limit)
      : loop_(std::move(loop)), limit_(limit) {}
  std::expected<SourceInfo, PulseError> find_source(const InputDevice& device);

  std::shared_ptr<PulseLoop> loop_;
  std::chrono::milliseconds limit_;
};

}  // namespace sonavox::pulse
