// sonavoxd with steady scripted tones in place of the microphone and the system audio, and the real
// WebSocket transport: end-to-end tests and benches run the whole daemon on machines without audio.
#include "hud_daemon/daemon.hpp"
#include "platform_audio/fake_audio.hpp"

int main() {
  namespace fake = platform_audio::fake;
  return hud_daemon::daemon_main({.layers = fake::make_fake_layers(fake::steady_mic(), fake::steady_system())});
}
