// Microphone capture: the thread "hud-audio-mic" chooses the input device and configuration,
// opens and plays the stream, and keeps it until told to stop; the data callback downmixes and
// resamples to mono 48 kHz into the microphone ring.
#pragma once

#include <atomic>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hud_audio/audio_error.hpp"
#include "hud_audio/capture_stats.hpp"
#include "hud_ipc/messages.hpp"
#include "platform_audio/audio_input.hpp"
#include "quern_core/channel.hpp"
#include "quern_core/pcm_frame.hpp"

namespace hud_audio {

using SetupResult = std::expected<void, AudioError>;

// "1ch 8000-48000Hz, 2ch 44100-44100Hz"; "<device advertised no input configs>" when empty.
std::string describe_input_configs(const std::vector<platform_audio::InputConfigRange>& ranges);

struct ChosenConfig {
  std::uint16_t channels;
  std::uint32_t rate;
  bool operator==(const ChosenConfig&) const = default;
};
ChosenConfig choose_config(const std::vector<platform_audio::InputConfigRange>& ranges, std::uint32_t target);

// The data callback's state: channel average, then linear resampling to the target rate with the
// read position carried from buffer to buffer. Runs on the audio thread: no locks, no allocation.
class MicConverter {
 public:
  MicConverter(std::uint16_t channels, std::uint32_t device_rate, std::uint32_t target_rate,
               std::shared_ptr<quern::SampleRing> ring, std::shared_ptr<CaptureStats> stats);
  void on_data(std::span<const float> interleaved);

 private:
  float frame_value(std::span<const float> in, std::size_t frame) const;
  void push(float v);
  std::uint16_t channels_;
  bool resample_;
  double step_;
  double position_ = 0.0;
  std::shared_ptr<quern::SampleRing> ring_;
  std::shared_ptr<CaptureStats> stats_;
};

struct MicInputs {
  std::shared_ptr<platform_audio::AudioInputHost> host;
  std::promise<SetupResult> setup;
  std::optional<std::string> device;
  std::uint32_t target_rate = 48000;
  std::uint32_t frame_ms = 20;
  std::shared_ptr<quern::SampleRing> ring;
  std::shared_ptr<CaptureStats> stats;
  quern::Sender<hud_ipc::Event> events;
  std::shared_ptr<std::atomic<bool>> stop;
};

// The body of "hud-audio-mic": answers once on `setup`, then sleeps until `stop` is raised; whoever
// raises it calls `notify_all` on it.
void mic_capture_thread(MicInputs inputs);

}  // namespace hud_audio
