#pragma once
// Server queries: the sources (capture devices), the defaults, and a sink's monitor. Each call
// connects when needed and waits at most `timeout`. Call without holding the loop lock.
#include "platform_pulse/pulse_loop.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace platform_pulse {

struct SourceInfo {
  uint32_t index = 0;
  std::string name;         // the server's name, e.g. "alsa_input.usb-…" or "testmic"
  std::string description;  // the name people see, e.g. "USB Audio CODEC"
  uint8_t channels = 0;
  uint32_t rate = 0;
  bool monitor = false;  // the monitor of a sink: what is played, not a microphone
};

struct ServerDefaults {
  std::string source;
  std::string sink;
};

std::expected<std::vector<SourceInfo>, PulseError> list_sources(PulseLoop& loop,
                                                                std::chrono::milliseconds timeout);
std::expected<ServerDefaults, PulseError> server_defaults(PulseLoop& loop,
                                                          std::chrono::milliseconds timeout);
// The name of the source that monitors `sink`.
std::expected<std::string, PulseError> sink_monitor(PulseLoop& loop, const std::string& sink,
                                                    std::chrono::milliseconds timeout);

// The default microphone among `sources`: the server's default source, unless that is a monitor
// (a system without a microphone often defaults to one, and recording it would send the call's
// far side as the user's voice).
std::optional<SourceInfo> default_microphone(const std::vector<SourceInfo>& sources,
                                             std::string_view default_source);

// The name shown for a source: its description, else its server name.
std::string display_name(const SourceInfo& source);

}  // namespace platform_pulse
