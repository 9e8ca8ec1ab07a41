/*
 * Runs the daemon with the platform's own audio capture layers.
 */
#include "hud_daemon/daemon.hpp"
#include "platform_audio/capture_layers.hpp"

int main() { return hud_daemon::daemon_main({.layers = platform_audio::make_platform_capture_layers()}); }
