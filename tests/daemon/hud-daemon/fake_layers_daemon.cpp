// sonavoxd over the scripted capture layers and a transport that only waits for the stop, so that
// tests can drive whole sessions through the real program's standard input and output.
#include "hud_daemon/daemon.hpp"
#include "platform_audio/fake_audio.hpp"

int main() {
  namespace fake = platform_audio::fake;
  return hud_daemon::daemon_main({.layers = fake::make_fake_layers(fake::steady_mic(), fake::steady_system()),
                                  .transport = hud_daemon::idle_transport()});
}
