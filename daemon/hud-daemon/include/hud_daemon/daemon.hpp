// The daemon's entry and its command loop.
#pragma once

#include "hud_daemon/session.hpp"
#include "hud_daemon/settings.hpp"

namespace hud_daemon {

inline constexpr std::string_view kVersion = "0.1.0";

struct DaemonOptions {
  int stdin_fd = 0;
  int stdout_fd = 1;
  platform_audio::CaptureLayers layers;
  TransportEntry transport;
  EnvLookup env;
};

// Installs the log, builds the runtime, runs the command loop until standard input ends, and
// ends the process (status 0) without running static destructors that could race threads still
// winding down. Returns only when the runtime cannot be built (status 1).
int daemon_main(DaemonOptions options);

// A transport that sends nothing and ends when the session stops (for tests that drive sessions
// without an engine).
TransportEntry idle_transport();

}  // namespace hud_daemon
