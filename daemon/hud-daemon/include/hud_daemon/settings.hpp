// The daemon's settings, read only from its environment. Numbers are plain decimal with an optional
// leading "+"; anything else (or out of range) silently gives the default.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hud_audio/audio_config.hpp"
#include "hud_audio/audio_error.hpp"
#include "hud_transport/transport.hpp"

namespace hud_daemon {

// A variable's text; nothing when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_env();

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);
std::uint32_t env_u32_or(const EnvLookup& env, std::string_view name, std::uint32_t def);
std::uint64_t env_u64_or(const EnvLookup& env, std::string_view name, std::uint64_t def);

bool gaze_enabled(const EnvLookup& env);  // SVC_GAZE_ENABLED: "1", "yes", "true"
bool dscp_enabled(const EnvLookup& env);  // SVC_DSCP_ENABLED: off only for "0", "no", "false"
// SVC_HEARTBEAT_MS; a period of 0 cannot drive a timer, so it falls back to the default 5000. Both
// waits are clamped as the transport clamps its own (quern::clamped_wait).
std::chrono::milliseconds heartbeat_period(const EnvLookup& env);
std::chrono::milliseconds close_timeout(const EnvLookup& env);  // SVC_ZARN_CLOSE_TIMEOUT_MS

struct SessionSettings {
  hud_audio::AudioConfig audio;
  hud_transport::TransportConfig transport;
};

// Why a start failed: an I/O-style kind (only the log shows it) and the text after "start failed: ".
struct StartFailure {
  enum class Kind : std::uint8_t { NotFound, Other };
  Kind kind;
  std::string text;

  static StartFailure from(const hud_audio::AudioError& e) { return {Kind::Other, e.display()}; }
  std::string debug() const;  // Custom { kind: NotFound, error: "..." }
};

inline constexpr std::string_view kUrlRequired = "SVC_ZARN_WS_URL is required (no localhost fallback in release)";

// Reads the per-session variables in order; fails only on a missing engine URL.
std::expected<SessionSettings, StartFailure> read_session_settings(const EnvLookup& env);
// The range checks, first failure only.
std::expected<void, hud_audio::AudioError> validate_audio(const hud_audio::AudioConfig& c);

}  // namespace hud_daemon
