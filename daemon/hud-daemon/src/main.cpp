#include <cstdlib>
#include <string_view>

#include "hud_daemon/daemon.hpp"
#include "platform_audio/fake_audio.hpp"

namespace {

// SONAVOX_FAKE_CAPTURE=1 replaces the microphone and the system audio by steady scripted tones, so
// end-to-end tests and benches can run the real program on machines without audio devices.
sonavox::audio::CaptureLayers capture_layers() {
  namespace fake = sonavox::audio::fake;
  const char* switch_value = std::getenv("SONAVOX_FAKE_CAPTURE");
  if (switch_value && std::string_view(switch_value) == "1")
    return fake::make_fake_layers(fake::steady_mic(), fake::steady_system());
  return sonavox::audio::make_platform_capture_layers();
}

}  // namespace

int main() { return hud_daemon::daemon_main({.layers = capture_layers()}); }
