// The capture layers of a build without an audio backend: no input device and no system audio,
// so a session start fails with a clear error instead of the program failing to link.
#include "platform_audio/capture_layers.hpp"

namespace sonavox::audio {

namespace {

class NoInput final : public AudioInputHost {
 public:
  std::optional<InputDevice> default_input_device() override { return std::nullopt; }
  std::expected<std::vector<DeviceListing>, std::string> list_devices() override { return {}; }
  std::expected<std::string, std::string> device_name(const InputDevice&) override {
    return std::unexpected(std::string(device_error::not_available));
  }
  std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(const InputDevice&) override {
    return std::unexpected(std::string(device_error::not_available));
  }
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputDevice&,
                                                                              const StreamRequest&, DataCallback,
                                                                              ErrorCallback) override {
    return std::unexpected(std::string(device_error::not_available));
  }
};

class NoSystemAudio final : public SystemAudioCapture {
 public:
  void start(const SystemAudioRequest&, SystemAudioDataCallback, SystemAudioDiedCallback,
             std::function<void(SystemAudioStartResult)> completion) override {
    completion(std::unexpected(SystemAudioError{SystemAudioError::Kind::no_source, 0, "no audio backend in this build"}));
  }
};

}  // namespace

CaptureLayers make_platform_capture_layers() {
  return {std::make_shared<NoInput>(), std::make_shared<NoSystemAudio>()};
}

}  // namespace sonavox::audio
