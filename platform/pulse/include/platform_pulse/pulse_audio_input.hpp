#pragma once
// Microphone input on PulseAudio: every source is an input device (its id is the server's name,
// its name the description people see), and its native sample format is its one supported
// configuration, so that callers needing another rate or channel count convert themselves.
//
// Thread rules:
//  - PulseInputHost's methods and the streams' play() and destructor are called from ordinary
//    threads, never from the callbacks; each server round trip waits at most the connect limit.
//  - The data callback runs on the PulseAudio loop thread, once per fragment (about 10 ms with the
//    default buffer size), with interleaved 32-bit float samples. It must not block or allocate.
//  - The error callback runs on the loop thread at most once per stream, when the stream dies: the
//    source went away (a stream never moves to another source) or the server was lost.
#include <platform_audio/audio_input.hpp>

#include "platform_pulse/pulse_devices.hpp"
#include "platform_pulse/record_stream.hpp"

namespace platform_pulse {

// A server failure in the device layer's words.
std::string describe_device_error(const PulseError& error);
// The same for a stream that fails to start playing.
std::string describe_play_error(const PulseError& error);

// The configuration a source supports: its native format, with buffers of 1 ms to 2 s.
std::vector<platform_audio::InputConfigRange> native_configs(const SourceInfo& source);

class PulseInputHost final : public platform_audio::AudioInputHost {
 public:
  explicit PulseInputHost(LoopOptions options = {},
                          std::chrono::milliseconds connect_limit = std::chrono::seconds(5));

  // The server's default source, unless it is a monitor; nothing when the server cannot be reached.
  std::optional<platform_audio::InputDevice> default_input_device() override;
  std::expected<std::vector<platform_audio::DeviceListing>, std::string> list_devices() override;
  std::expected<std::string, std::string> device_name(const platform_audio::InputDevice& device) override;
  std::expected<std::vector<platform_audio::InputConfigRange>, std::string> supported_input_configs(
      const platform_audio::InputDevice& device) override;
  // A paused stream in exactly the source's native format.
  std::expected<std::unique_ptr<platform_audio::InputStream>, std::string> build_input_stream(
      const platform_audio::InputDevice& device, const platform_audio::StreamRequest& request,
      platform_audio::DataCallback on_data, platform_audio::ErrorCallback on_error) override;

 private:
  std::expected<SourceInfo, PulseError> find_source(const platform_audio::InputDevice& device);

  std::shared_ptr<PulseLoop> loop_;  // null when the loop thread could not start
  std::string loop_error_;
  std::chrono::milliseconds limit_;
};

}  // namespace platform_pulse
