// The pair of capture layers a daemon session uses, and the platform's default pair.
#pragma once

#include <memory>

#include "platform_audio/audio_input.hpp"
#include "platform_audio/system_audio.hpp"

namespace sonavox::audio {

struct CaptureLayers {
  std::shared_ptr<AudioInputHost> input;
  std::shared_ptr<SystemAudioCapture> system_audio;
};

// The platform backends (PulseAudio on Linux). Defined by the backend library that the program
// links (platform_pulse), or by platform_audio_none when no backend is built.
CaptureLayers make_platform_capture_layers();

}  // namespace sonavox::audio
