// The audio settings of one session, validated at session start and copied to the capture threads
// and the mixer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hud_audio {

enum class CaptureMode : std::uint8_t { MicOnly, StereoMicSck };
std::string_view capture_mode_name(CaptureMode m);  // "MicOnly" / "StereoMicSck"

struct AudioConfig {
  std::optional<std::string> mic_device;
  std::uint32_t sample_rate = 48000;
  std::uint32_t frame_ms = 20;
  std::uint32_t starve_ms = 200;
  CaptureMode mode = CaptureMode::StereoMicSck;
};

inline constexpr std::size_t kSampleRingCapacity = 32768;

}  // namespace hud_audio
