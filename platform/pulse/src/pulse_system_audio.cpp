#include "platform_pulse/pulse_system_audio.hpp"

#include "platform_pulse/pulse_devices.hpp"

namespace sonavox::pulse {

CaptureFailure capture_failure(const PulseError& error) {
  // Time-outs are ours and say so; everything else carries the server's wording.
  const bool own_text = error.code == PA_ERR_TIMEOUT || error.code == 0;
  return {error.code, own_text ? error.text : std::string(pa_strerror(error.code))};
}

std::expected<PulseSystemAudio, CaptureFailure> PulseSystemAudio::create(LoopOptions options) {
  auto loop = PulseLoop::create(std::move(options));
  if (!loop) return std::unexpected(capture_failure(loop.error()));
  return PulseSystemAudio(std::shared_ptr<PulseLoop>(std::move(*loop)));
}

std::expected<CaptureDisplay, CaptureFailure> PulseSystemAudio::find_display(
    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(1));
  };
  auto defaults = server_defaults(*loop_, left());
  if (!defaults) return std::unexpected(capture_failure(defaults.error()));
  if (defaults->sink.empty()) return std::unexpected(CaptureFailure{PA_ERR_NOENTITY, "no default sink"});
  auto monitor = sink_monitor(*loop_, defaults->sink, left());
  if (!monitor) return std::unexpected(capture_failure(monitor.error()));
  return CaptureDisplay{defaults->sink, *monitor};
}

std::expected<std::unique_ptr<SystemAudioStream>, CaptureFailure> PulseSystemAudio::start(
    const CaptureDisplay& display, uint32_t rate, uint16_t channels, SamplesCallback on_samples,
    StoppedCallback on_stopped, std::chrono::milliseconds limit) {
  const CaptureFormat format{.channels = channels, .interleaved = true, .rate = rate, .bits = 32};
  RecordSpec spec{.source = display.monitor,
                  .rate = rate,
                  .channels = static_cast<uint8_t>(channels),
                  .fragment_frames = 0,
                  .follow = Follow::never,
                  .start = Start::running,
                  .stream_name = "system audio"};
  RecordCallbacks callbacks{
      [on_samples = std::move(on_samples), format](std::span<const float> samples) {
        if (on_samples) on_samples(samples, format);
      },
      [on_stopped = std::move(on_stopped)](const PulseError& e) {
        if (on_stopped) on_stopped(capture_failure(e));
      }};
  auto stream = RecordStream::open(*loop_, spec, std::move(callbacks), limit);
  if (!stream) return std::unexpected(capture_failure(stream.error()));
  return std::unique_ptr<SystemAudioStream>(new SystemAudioStream(loop_, std::move(*stream), format));
}

}  // namespace sonavox::pulse
