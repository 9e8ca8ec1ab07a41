#include "hud_daemon/daemon.hpp"

int main() {
  return hud_daemon::daemon_main({.layers = sonavox::audio::make_platform_capture_layers()});
}
