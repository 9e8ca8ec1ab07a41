/*
 * Turns the sources a PulseAudio server reports into input devices and opens paused microphone
 * streams on them. Nothing is cached: each device call asks the server for the source list again
 * and looks the device up by name, so a source that has vanished shows up as an error of that
 * call. A build request is checked against the source's native format before a stream is opened,
 * and the stream then shares ownership of the loop with the host. PulseAudio error codes become
 * the device layer's strings at this boundary.
 */
#include "platform_pulse/pulse_audio_input.hpp"

#include <algorithm>

namespace platform_pulse {

namespace device_error = platform_audio::device_error;

// Codes without a case of their own, such as the PA_ERR_INTERNAL that find_source gives for a
// missing loop, keep their text behind the backend prefix.
std::string describe_device_error(const PulseError& error) {
  switch (error.code) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return device_error::not_available;
    case PA_ERR_NOTSUPPORTED:
      return device_error::config_not_supported;
    case PA_ERR_INVALID:
      return device_error::invalid_argument;
    default:
      return device_error::backend_prefix + error.text;
  }
}

std::string describe_play_error(const PulseError& error) {
  // Unlike in describe_device_error, PA_ERR_BADSTATE counts here as a stream that is gone.
  if (error.code == PA_ERR_NOENTITY || error.code == PA_ERR_KILLED || error.code == PA_ERR_BADSTATE) {
    return device_error::stream_gone;
  }
  return device_error::backend_prefix + error.text;
}

// A source at 48000 Hz gives a rate range of 48000 to 48000 and buffers of 48 to 96000 frames.
// Below 1000 Hz the division yields 0, so the minimum is raised to one frame. A source with no
// channels or no rate gets an empty list, which makes list_devices flag it as unusable and
// build_input_stream refuse it.
std::vector<platform_audio::InputConfigRange> native_configs(const SourceInfo& source) {
  if (source.channels == 0 || source.rate == 0) return {};
  return {platform_audio::InputConfigRange{.channels = source.channels,
                                  .min_rate = source.rate,
                                  .max_rate = source.rate,
                                  .min_buffer_frames = std::max<uint32_t>(source.rate / 1000, 1),
                                  .max_buffer_frames = source.rate * 2,
                                  .format = platform_audio::SampleFormat::f32}};
}

namespace {

class PulseInputStream final : public platform_audio::InputStream {
 public:
  PulseInputStream(std::shared_ptr<PulseLoop> loop, std::unique_ptr<RecordStream> stream)
      : loop_(std::move(loop)), stream_(std::move(stream)) {}

  std::expected<void, std::string> play() override {
    if (auto resumed = stream_->resume(std::chrono::seconds(5)); !resumed) {
      return std::unexpected(describe_play_error(resumed.error()));
    }
    return {};
  }

 private:
  // Members are destroyed in reverse order, so the RecordStream, which keeps a plain reference to
  // the loop, goes first. The shared pointer also lets a stream outlive the host that built it.
  std::shared_ptr<PulseLoop> loop_;  // declared first: outlives the stream
  std::unique_ptr<RecordStream> stream_;
};

// A request without a fixed buffer size passes on channels and rate alone. With the 48000 Hz
// range, a fixed 480 frames is accepted and 47 is refused.
bool accepts(const platform_audio::InputConfigRange& range, const platform_audio::StreamRequest& request) {
  const auto& fixed = request.buffer.fixed_frames;
  const bool buffer_ok =
      !fixed || (*fixed >= range.min_buffer_frames && *fixed <= range.max_buffer_frames);
  return range.channels == request.channels && range.min_rate <= request.rate &&
         request.rate <= range.max_rate && buffer_ok;
}

}  // namespace

// A failed loop start does not throw: its text is kept, and later calls report it or, for the
// default device, return nothing.
PulseInputHost::PulseInputHost(LoopOptions options, std::chrono::milliseconds connect_limit)
    : limit_(connect_limit) {
  auto loop = PulseLoop::create(std::move(options));
  if (loop) {
    loop_ = std::move(*loop);
  } else {
    loop_error_ = loop.error().text;
  }
}

std::optional<platform_audio::InputDevice> PulseInputHost::default_input_device() {
  if (!loop_) return std::nullopt;
  auto defaults = server_defaults(*loop_, limit_);
  if (!defaults) return std::nullopt;
  // Two separate round trips, each with the full limit, so this can take twice limit_. A default
  // source that disappears between them is not found in the list and gives no device.
  auto sources = list_sources(*loop_, limit_);
  if (!sources) return std::nullopt;
  auto mic = default_microphone(*sources, defaults->source);
  if (!mic) return std::nullopt;
  return platform_audio::InputDevice{mic->name};
}

std::expected<std::vector<platform_audio::DeviceListing>, std::string> PulseInputHost::list_devices() {
  if (!loop_) return std::unexpected(device_error::backend_prefix + loop_error_);
  auto sources = list_sources(*loop_, limit_);
  if (!sources) return std::unexpected(describe_device_error(sources.error()));
  std::vector<platform_audio::DeviceListing> out;
  out.reserve(sources->size());
  for (const auto& s : *sources) {
    // Monitors are listed too, and a source without a usable format stays in the list with its
    // flag false.
    out.push_back({platform_audio::InputDevice{s.name}, !native_configs(s).empty()});
  }
  return out;
}

// Success implies that loop_ is not null; build_input_stream relies on this when it dereferences
// loop_.
std::expected<SourceInfo, PulseError> PulseInputHost::find_source(const platform_audio::InputDevice& device) {
  if (!loop_) return std::unexpected(PulseError{PA_ERR_INTERNAL, loop_error_});
  auto sources = list_sources(*loop_, limit_);
  if (!sources) return std::unexpected(sources.error());
  auto it = std::ranges::find(*sources, device.id, &SourceInfo::name);
  if (it == sources->end()) return std::unexpected(PulseError{PA_ERR_NOENTITY, "no source " + device.id});
  return *it;
}

std::expected<std::string, std::string> PulseInputHost::device_name(const platform_audio::InputDevice& device) {
  auto source = find_source(device);
  if (!source) return std::unexpected(describe_device_error(source.error()));
  return display_name(*source);
}

std::expected<std::vector<platform_audio::InputConfigRange>, std::string> PulseInputHost::supported_input_configs(
    const platform_audio::InputDevice& device) {
  auto source = find_source(device);
  if (!source) return std::unexpected(describe_device_error(source.error()));
  return native_configs(*source);
}

std::expected<std::unique_ptr<platform_audio::InputStream>, std::string> PulseInputHost::build_input_stream(
    const platform_audio::InputDevice& device, const platform_audio::StreamRequest& request,
    platform_audio::DataCallback on_data, platform_audio::ErrorCallback on_error) {
  auto source = find_source(device);
  if (!source) return std::unexpected(describe_device_error(source.error()));
  if (!std::ranges::any_of(native_configs(*source),
                           [&](const auto& range) { return accepts(range, request); })) {
    return std::unexpected(std::string(device_error::config_not_supported));
  }

  // The channel count already equals the source's 8-bit count, so the cast loses nothing.
  // Follow::never makes the stream die with its source instead of moving to a microphone the user
  // did not choose.
  const RecordSpec spec{.source = device.id,
                        .rate = request.rate,
                        .channels = static_cast<uint8_t>(request.channels),
                        .fragment_frames = request.buffer.fixed_frames.value_or(0),
                        .follow = Follow::never,
                        .start = Start::paused,
                        .stream_name = "microphone"};
  // Runs on the loop thread. The callback may be empty, and calling an empty std::function would
  // throw there.
  RecordCallbacks callbacks{std::move(on_data), [on_error = std::move(on_error)](const PulseError& e) {
                              if (on_error) on_error(describe_device_error(e));
                            }};
  auto stream = RecordStream::open(*loop_, spec, std::move(callbacks), limit_);
  if (!stream) return std::unexpected(describe_device_error(stream.error()));
  return std::make_unique<PulseInputStream>(loop_, std::move(*stream));
}

}  // namespace platform_pulse
