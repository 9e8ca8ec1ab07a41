#include "platform_pulse/pulse_audio_input.hpp"

#include <algorithm>

#include "platform_pulse/pulse_devices.hpp"

namespace sonavox::pulse {

std::string describe_device_error(const PulseError& error) {
  switch (error.code) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return std::string(kDeviceNotAvailable);
    case PA_ERR_NOTSUPPORTED:
      return std::string(kStreamConfigNotSupported);
    default:
      return std::string(kBackendSpecific) + error.text;
  }
}

std::string describe_play_error(const PulseError& error) {
  if (error.code == PA_ERR_NOENTITY || error.code == PA_ERR_KILLED || error.code == PA_ERR_BADSTATE) {
    return std::string(kPlayDeviceGone);
  }
  return std::string(kBackendSpecific) + error.text;
}

std::vector<InputConfigRange> native_configs(const SourceInfo& source) {
  if (source.channels == 0 || source.rate == 0) return {};
  return {InputConfigRange{.channels = source.channels,
                           .min_rate = source.rate,
                           .max_rate = source.rate,
                           .min_buffer_frames = std::max<uint32_t>(source.rate / 1000, 1),
                           .max_buffer_frames = source.rate * 2}};
}

std::expected<void, std::string> InputStream::play() {
  if (auto resumed = stream_->resume(std::chrono::seconds(5)); !resumed) {
    return std::unexpected(describe_play_error(resumed.error()));
  }
  return {};
}

std::expected<PulseAudioInput, std::string> PulseAudioInput::create(
    LoopOptions options, std::chrono::milliseconds connect_limit) {
  auto loop = PulseLoop::create(std::move(options));
  if (!loop) return std::unexpected(std::string(kBackendSpecific) + loop.error().text);
  return PulseAudioInput(std::shared_ptr<PulseLoop>(std::move(*loop)), connect_limit);
}

std::optional<InputDevice> PulseAudioInput::default_input_device() {
  auto defaults = server_defaults(*loop_, limit_);
  if (!defaults) return std::nullopt;
  auto sources = list_sources(*loop_, limit_);
  if (!sources) return std::nullopt;
  auto mic = default_microphone(*sources, defaults->source);
  if (!mic) return std::nullopt;
  return InputDevice{mic->name, display_name(*mic), mic->monitor};
}

std::expected<std::vector<InputDevice>, std::string> PulseAudioInput::devices() {
  auto sources = list_sources(*loop_, limit_);
  if (!sources) return std::unexpected(describe_device_error(sources.error()));
  std::vector<InputDevice> out;
  out.reserve(sources->size());
  for (const auto& s : *sources) out.push_back({s.name, display_name(s), s.monitor});
  return out;
}

std::expected<SourceInfo, PulseError> PulseAudioInput::find_source(const InputDevice& device) {
  auto sources = list_sources(*loop_, limit_);
  if (!sources) return std::unexpected(sources.error());
  auto it = std::ranges::find(*sources, device.id, &SourceInfo::name);
  if (it == sources->end()) return std::unexpected(PulseError{PA_ERR_NOENTITY, "no source " + device.id});
  return *it;
}

std::expected<std::string, std::string> PulseAudioInput::device_name(const InputDevice& device) {
  auto source = find_source(device);
  if (!source) return std::unexpected(describe_device_error(source.error()));
  return display_name(*source);
}

std::expected<std::vector<InputConfigRange>, std::string> PulseAudioInput::supported_input_configs(
    const InputDevice& device) {
  auto source = find_source(device);
  if (!source) return std::unexpected(describe_device_error(source.error()));
  return native_configs(*source);
}

std::expected<std::unique_ptr<InputStream>, std::string> PulseAudioInput::build_input_stream(
    const InputDevice& device, uint16_t channels, uint32_t rate, BufferSize buffer,
    DataCallback on_data, ErrorCallback on_error) {
  auto source = find_source(device);
  if (!source) return std::unexpected(describe_device_error(source.error()));
  const auto configs = native_configs(*source);
  const bool supported = std::ranges::any_of(configs, [&](const InputConfigRange& r) {
    const bool buffer_ok = !buffer.fixed_frames || (*buffer.fixed_frames >= r.min_buffer_frames &&
                                                    *buffer.fixed_frames <= r.max_buffer_frames);
    return r.channels == channels && r.min_rate <= rate && rate <= r.max_rate && buffer_ok;
  });
  if (!supported) return std::unexpected(std::string(kStreamConfigNotSupported));

  RecordSpec spec{.source = device.id,
                  .rate = rate,
                  .channels = static_cast<uint8_t>(channels),
                  .fragment_frames = buffer.fixed_frames.value_or(0),
                  .follow = Follow::never,
                  .start = Start::paused,
                  .stream_name = "microphone"};
  RecordCallbacks callbacks{
      std::move(on_data),
      [on_error = std::move(on_error)](const PulseError& e) {
        if (on_error) on_error(describe_device_error(e));
      }};
  auto stream = RecordStream::open(*loop_, spec, std::move(callbacks), limit_);
  if (!stream) return std::unexpected(describe_device_error(stream.error()));
  return std::unique_ptr<InputStream>(new InputStream(loop_, std::move(*stream)));
}

}  // namespace sonavox::pulse
