// Scripted capture layers for tests: devices, configurations and failures come from a table, and a
// started stream plays a table of buffers, timings and errors on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform_audio/capture_layers.hpp"

namespace platform_audio::fake {

using std::chrono::milliseconds;

// One step a stream plays: wait `interval`, then deliver `samples` (or report `error`); repeated
// `repeat` times (0: until the stream is dropped).
struct MicStep {
  std::vector<float> samples;  // interleaved for the stream's channel count
  milliseconds interval{20};
  std::uint32_t repeat = 1;
  std::optional<std::string> error;  // calls the error callback instead of delivering
};

struct FakeInputDevice {
  std::string id;
  std::optional<std::string> name;  // nothing: the name cannot be read
  bool supports_input = true;
  std::vector<InputConfigRange> configs;
  std::optional<std::string> configs_error;
  // Decides whether a stream request is accepted; returns the failure description to reject it.
  std::function<std::optional<std::string>(const StreamRequest&)> reject;
  std::optional<std::string> play_error;
};

struct MicScript {
  std::vector<FakeInputDevice> devices;
  std::optional<std::string> default_device;  // id; nothing: no default input device
  std::optional<std::string> list_error;
  std::vector<MicStep> steps;   // what every playing stream delivers
  milliseconds build_delay{0};  // how long build_input_stream takes
};

class FakeAudioInputHost final : public AudioInputHost {
 public:
  explicit FakeAudioInputHost(MicScript script);
  ~FakeAudioInputHost() override;

  std::optional<InputDevice> default_input_device() override;
  std::expected<std::vector<DeviceListing>, std::string> list_devices() override;
  std::expected<std::string, std::string> device_name(const InputDevice& device) override;
  std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(const InputDevice& device) override;
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputDevice& device,
                                                                              const StreamRequest& request,
                                                                              DataCallback on_data,
                                                                              ErrorCallback on_error) override;

  // What was asked, for tests.
  struct BuildRecord {
    std::string device_id;
    StreamRequest request;
    bool accepted;
  };
  std::vector<BuildRecord> builds() const;
  int live_streams() const;

 private:
  const FakeInputDevice* find(const InputDevice& d) const;
  MicScript script_;
  mutable std::mutex m_;
  std::vector<BuildRecord> builds_;
  std::shared_ptr<int> live_ = std::make_shared<int>(0);
};

// One buffer a system-audio stream delivers.
struct SystemStep {
  std::vector<float> samples;
  std::optional<SystemAudioFormat> format = SystemAudioFormat{};
  bool no_data = false;                    // deliver a buffer without data
  std::optional<std::size_t> byte_length;  // override the length (e.g. not a multiple of 4)
  milliseconds interval{20};
  std::uint32_t repeat = 1;  // 0: until stopped
};

// What one start attempt does.
struct StartOutcome {
  milliseconds delay{0};                  // before the completion
  std::optional<SystemAudioError> error;  // the start fails with it
  bool hang = false;                      // the completion never comes
  std::optional<milliseconds> die_after;  // the running stream dies after this long
  std::int64_t die_code = -3805;
  bool stop_hangs = false;  // stop()'s completion never comes
};

struct SystemScript {
  std::vector<StartOutcome> starts{StartOutcome{}};  // one per attempt; the last repeats
  std::vector<SystemStep> steps;
  // What probe() answers: the source's name, or why nothing can be captured.
  std::expected<std::string, SystemAudioError> probe = std::string("fake.monitor");
};

class FakeSystemAudioCapture final : public SystemAudioCapture {
 public:
  explicit FakeSystemAudioCapture(SystemScript script);
  ~FakeSystemAudioCapture() override;
  void start(const SystemAudioRequest& request, SystemAudioDataCallback on_data, SystemAudioDiedCallback on_died,
             std::function<void(SystemAudioStartResult)> completion) override;
  std::expected<std::string, SystemAudioError> probe(milliseconds limit) override;

  int starts() const;
  int live_streams() const;

  struct Shared;  // kept alive by running streams and pending starts

 private:
  std::shared_ptr<Shared> shared_;
};

CaptureLayers make_fake_layers(MicScript mic, SystemScript system);

// A device table entry and a tone for the common case: one mono 48 kHz input named "Fake Mic"
// delivering 960 samples of `level` every 20 ms.
MicScript steady_mic(float level = 0.25f, milliseconds interval = milliseconds(20));
SystemScript steady_system(float level = 0.25f, milliseconds interval = milliseconds(20));

}  // namespace platform_audio::fake
