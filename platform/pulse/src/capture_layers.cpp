#include <platform_audio/capture_layers.hpp>

#include "platform_pulse/pulse_audio_input.hpp"
#include "platform_pulse/pulse_system_audio.hpp"

namespace platform_audio {

// Each layer has its own server connection, so the system-audio layer rebuilding its connection
// never disturbs a running microphone stream.
CaptureLayers make_platform_capture_layers() {
  return {std::make_shared<platform_pulse::PulseInputHost>(), std::make_shared<platform_pulse::PulseSystemAudioCapture>()};
}

}  // namespace platform_audio
