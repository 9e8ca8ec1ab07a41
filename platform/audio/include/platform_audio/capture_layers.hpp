// The pair of capture layers a daemon session uses, and the platform's default pair.
#pragma once

#include <memory>

#include "platform_audio/audio_input.hpp"
#include "platform_audio/system_audio.hpp"

namespace platform_audio {

struct CaptureLayers {
  std::shared_ptr<AudioInputHost> input;
  std::shared_ptr<SystemAudioCapture> system_audio;
};

// The platform backends (PulseAudio on Linux), defined by the backend library the program links
// (platform_pulse).
CaptureLayers make_platform_capture_layers();

}  // namespace platform_audio
