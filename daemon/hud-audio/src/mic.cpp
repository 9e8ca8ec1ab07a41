/*
 * Opens a microphone and turns what it delivers into mono samples at the target rate for the
 * mixer. The capture thread picks a device, then a channel count and rate, and tries to build a
 * stream with them. From then on the work happens in the stream's data callback: the converter
 * averages the channels, interpolates to the target rate, writes to the shared ring and wakes the
 * mixer with the number of samples pushed. The thread itself only reports the setup result, sleeps
 * until the stop flag is raised and then destroys the stream.
 */
#include "hud_audio/mic.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include <unicode/ucasemap.h>

#include "base/utf8.hpp"
#include "hud_log/log.hpp"

namespace hud_audio {

namespace audio = platform_audio;

namespace {
constexpr auto T = hud_log::target::mic;

// Full Unicode lower-casing (special casing and the final sigma included) of the name as valid
// UTF-8; a substring of the lowered UTF-8 text is a substring of its code points, since a sequence
// never starts inside another.
std::string lower(std::string_view name) {
  const std::string text = base::utf8_lossy(name);
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                                 &ucasemap_close);
  if (U_FAILURE(status)) return text;
  // Lower-casing can grow a text (U+0130 takes three bytes for its two): measure, then write.
  const auto length = static_cast<std::int32_t>(text.size());
  // With no output buffer ICU only reports the length needed, and U_BUFFER_OVERFLOW_ERROR is the
  // expected answer here, so it must not count as a failure.
  const std::int32_t needed = ucasemap_utf8ToLower(map.get(), nullptr, 0, text.data(), length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return text;
  std::string out(static_cast<std::size_t>(needed), '\0');
  // ICU functions return at once when handed a failed status, so the overflow left by the
  // measuring call has to be cleared first.
  status = U_ZERO_ERROR;
  ucasemap_utf8ToLower(map.get(), out.data(), needed, text.data(), length, &status);
  return U_FAILURE(status) ? text : out;
}

std::string buffer_text(const platform_audio::BufferSize& b) {
  return b.fixed_frames ? "Fixed(" + std::to_string(*b.fixed_frames) + ")" : "Default";
}

// Without a wanted name the host's default input is used. Otherwise the first listed input whose
// lower-cased name contains the lower-cased wanted text wins, so "usb" finds "My USB Mic". Devices
// whose name can't be read are skipped, and an empty wanted text matches the first one that has a
// name. There is no fall-back to the default when nothing matches.
std::expected<platform_audio::InputDevice, AudioError> choose_device(platform_audio::AudioInputHost& host,
                                                                     const std::optional<std::string>& wanted) {
  if (!wanted) {
    auto d = host.default_input_device();
    if (!d) return std::unexpected(AudioError::no_input_device());
    return *d;
  }
  auto list = host.list_devices();
  if (!list) return std::unexpected(AudioError::audio_device(list.error()));
  const auto want = lower(*wanted);
  for (const auto& entry : *list) {
    if (!entry.supports_input) continue;
    auto name = host.device_name(entry.device);
    if (!name) continue;
    if (lower(*name).find(want) != std::string::npos) return entry.device;
  }
  return std::unexpected(AudioError::no_input_device());
}

}  // namespace

std::string describe_input_configs(const std::vector<platform_audio::InputConfigRange>& ranges) {
  if (ranges.empty()) return "<device advertised no input configs>";
  std::string out;
  for (const auto& r : ranges) {
    if (!out.empty()) out += ", ";
    out += std::to_string(r.channels) + "ch " + std::to_string(r.min_rate) + "-" + std::to_string(r.max_rate) + "Hz";
  }
  return out;
}

// Prefers a range that contains the target, taking the fewest channels and, on a tie, the earliest
// range. If none does, it takes the closest reachable rate and leaves the rest to the converter:
// for a target of 16000, ranges fixed at 44100 and 48000 are 28100 and 32000 away, so 44100 is
// chosen. With no ranges at all it asks for one channel at the target.
ChosenConfig choose_config(const std::vector<platform_audio::InputConfigRange>& ranges, std::uint32_t target) {
  if (ranges.empty()) return {1, target};
  const platform_audio::InputConfigRange* best = nullptr;
  for (const auto& r : ranges)
    if (r.min_rate <= target && r.max_rate >= target && (!best || r.channels < best->channels)) best = &r;
  if (best) return {best->channels, target};
  // No range covers the target: the nearest rate any range offers, then the fewest channels.
  std::uint32_t best_rate = 0;
  std::uint64_t best_dist = std::numeric_limits<std::uint64_t>::max();
  for (const auto& r : ranges) {
    // A range whose bounds are reversed is read as the single rate it names first.
    const auto hi = std::max(r.min_rate, r.max_rate == 0 ? r.min_rate : r.max_rate);
    // std::clamp needs its lower bound not above its upper one. A range of 48000 to 0 gets hi =
    // 48000, so it can only yield 48000.
    const auto c = std::clamp(target, std::min(r.min_rate, hi), hi);
    // The rates are unsigned, so the smaller is subtracted from the larger to keep the distance
    // from wrapping.
    const auto dist = c > target ? std::uint64_t{c - target} : std::uint64_t{target - c};
    if (!best || dist < best_dist || (dist == best_dist && r.channels < best->channels)) {
      best = &r;
      best_dist = dist;
      best_rate = c;
    }
  }
  return {best->channels, best_rate};
}

// A channel count of 0 is raised to 1, because it is a divisor later. step_ is how many device
// frames one output sample advances: 48000 to 16000 gives 3, and 44100 to 48000 gives 0.91875.
MicConverter::MicConverter(std::uint16_t channels, std::uint32_t device_rate, std::uint32_t target_rate,
                           std::shared_ptr<quern::SampleRing> ring, std::shared_ptr<CaptureStats> stats)
    : channels_(std::max<std::uint16_t>(channels, 1)),
      resample_(device_rate != target_rate),
      step_(static_cast<double>(device_rate) / static_cast<double>(target_rate)),
      ring_(std::move(ring)),
      stats_(std::move(stats)) {}

// Averages rather than sums the channels, so the mix stays within the range of its inputs. The
// caller must keep `frame` below the number of whole frames in `in`.
float MicConverter::frame_value(std::span<const float> in, std::size_t frame) const {
  float sum = 0.0f;
  for (std::size_t c = 0; c < channels_; ++c) sum += in[frame * channels_ + c];
  return sum / static_cast<float>(channels_);
}

void MicConverter::push(float v) {
  if (ring_->push_overwrite(v) == quern::PushLoss::lost) stats_->mic_ring_drops.fetch_add(1, std::memory_order_relaxed);
}

// position_ is the place of the next output sample, in device frames from the start of the current
// buffer, and it carries over between calls so that buffer borders don't disturb the pace. With a
// step of 3 and 10 frames, samples are taken at 0, 3, 6 and 9; position_ reaches 12 and 2 is kept
// for the next buffer. A buffer shorter than the step may yield nothing. An incomplete frame at
// the end is ignored.
void MicConverter::on_data(std::span<const float> in) {
  if (in.size() < channels_) return;
  const std::size_t frames = in.size() / channels_;
  std::uint64_t pushed = 0;
  if (!resample_) {
    for (std::size_t i = 0; i < frames; ++i) push(frame_value(in, i));
    pushed = frames;
  } else {
    const double f = static_cast<double>(frames);
    while (position_ < f) {
      const auto i = static_cast<std::size_t>(std::floor(position_));
      const float a = frame_value(in, std::min(i, frames - 1));
      // The following frame may lie in the next buffer, which isn't here yet, so the last frame
      // stands in for it.
      const float b = frame_value(in, std::min(i + 1, frames - 1));
      const auto frac = static_cast<float>(position_ - static_cast<double>(i));
      push(a + (b - a) * frac);
      ++pushed;
      position_ += step_;
    }
    position_ -= f;
  }
  wake_mixer(*stats_, CaptureSide::mic, pushed);
}

// Every path fulfils the setup promise exactly once: `fail` on an early return, or the success
// value once the stream plays.
void mic_capture_thread(MicInputs in) {
  auto& host = *in.host;
  auto fail = [&](AudioError e) { in.setup.set_value(std::unexpected(std::move(e))); };

  auto device = choose_device(host, in.device);
  if (!device) return fail(device.error());
  const std::string name = host.device_name(*device).value_or("?");
  // A failed query counts as an empty list, which makes choose_config ask for one channel at the
  // target rate.
  const auto ranges = host.supported_input_configs(*device).value_or(std::vector<platform_audio::InputConfigRange>{});
  const auto supported = describe_input_configs(ranges);
  const auto chosen = choose_config(ranges, in.target_rate);

  hud_log::info(T, "mic capture starting",
                {{"device", name},
                 {"channels", chosen.channels},
                 {"device_rate", chosen.rate},
                 {"target_rate", in.target_rate},
                 {"downmix", chosen.channels > 1},
                 {"resample", chosen.rate != in.target_rate},
                 {"supported", supported}});

  auto converter = std::make_shared<MicConverter>(chosen.channels, chosen.rate, in.target_rate, in.ring, in.stats);
  auto events = in.events;
  // The host's default buffer size is tried first, then a fixed one of a mixer frame's length, at
  // least 64: 20 ms at 48000 gives 960.
  const std::array<platform_audio::BufferSize, 2> sizes{
      platform_audio::BufferSize{},
      platform_audio::BufferSize{
          std::max<std::uint32_t>(static_cast<std::uint32_t>(std::uint64_t{in.frame_ms} * in.target_rate / 1000), 64)}};

  std::unique_ptr<platform_audio::InputStream> stream;
  std::string last_error = "none";
  for (const auto& size : sizes) {
    auto built = host.build_input_stream(
        *device, platform_audio::StreamRequest{chosen.channels, chosen.rate, size},
        [converter](std::span<const float> data) { converter->on_data(data); },
        [events](const std::string& err) {
          hud_log::warn(T, "mic stream error", {{"err", err}});
          (void)events.try_send(hud_ipc::error_event("audio", "mic stream: " + err));
        });
    if (built) {
      stream = std::move(*built);
      break;
    }
    last_error = built.error();
    hud_log::warn(T, "mic config rejected — trying next",
                  {{"device", name},
                   {"channels", chosen.channels},
                   {"rate", chosen.rate},
                   hud_log::Field::raw("buffer_size", buffer_text(size)),
                   {"error", last_error}});
  }
  if (!stream) {
    return fail(AudioError::audio_device("device \"" + name + "\" rejected every config we tried (wanted " +
                                         std::to_string(chosen.channels) + "ch @ " + std::to_string(chosen.rate) +
                                         "Hz). Device reports: " + supported + ". Last error: " + last_error));
  }
  if (auto played = stream->play(); !played) return fail(AudioError::audio_device(played.error()));

  // Set only after play() succeeded, so whoever waits on the setup never sees success for a stream
  // that failed to start.
  in.setup.set_value({});
  // Sleeps until the stop is raised (and notified) rather than looking at the flag on a period.
  while (!in.stop->load()) in.stop->wait(false);
  stream.reset();
  hud_log::info(T, "mic thread exiting");
}

}  // namespace hud_audio
