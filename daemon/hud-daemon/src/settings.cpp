/*
 * Reads daemon settings through an injected name-to-value lookup, so the parsing does not depend
 * on the real environment. Numbers that are missing or malformed fall back to defaults without an
 * error; only a missing URL fails the read. Audio ranges are checked apart, by validate_audio(),
 * before a session starts its threads.
 */
#include "hud_daemon/settings.hpp"

#include <cstdlib>

#include "base/debug_quote.hpp"
#include "base/utf8.hpp"
#include "quern_core/signals.hpp"

namespace hud_daemon {

namespace {
// Makes a variable set to nothing count as unset.
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}
}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The view may lack a terminator, so it is copied for getenv(). A value that is not valid
    // UTF-8 is reported as unset.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !base::valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::uint64_t> parse_decimal(std::string_view t, std::uint64_t max) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With max 255 and v 25, digit 5 gives (255 - 5) / 10 =
    // 25 and passes, while digit 6 gives 249 / 10 = 24 and is refused. max must be at least 9, or
    // max - d could wrap.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint32_t env_u32_or(const EnvLookup& env, std::string_view name, std::uint32_t def) {
  const auto v = env(name);
  if (!v) return def;
  // Out-of-range text also gives the default: "4294967296" does not wrap to 0.
  return static_cast<std::uint32_t>(parse_decimal(*v, UINT32_MAX).value_or(def));
}

std::uint64_t env_u64_or(const EnvLookup& env, std::string_view name, std::uint64_t def) {
  const auto v = env(name);
  if (!v) return def;
  return parse_decimal(*v, UINT64_MAX).value_or(def);
}

bool gaze_enabled(const EnvLookup& env) {
  const auto v = env("SVC_GAZE_ENABLED");
  return v && (*v == "1" || *v == "yes" || *v == "true");
}

// On by default, the reverse of gaze_enabled(): only these exact lower-case words or "0" turn it
// off.
bool dscp_enabled(const EnvLookup& env) {
  const auto v = env("SVC_DSCP_ENABLED");
  return !(v && (*v == "0" || *v == "no" || *v == "false"));
}

std::chrono::milliseconds heartbeat_period(const EnvLookup& env) {
  const auto v = env_u64_or(env, "SVC_HEARTBEAT_MS", 5000);
  // Zero means the default here, while close_timeout() keeps it and stop() then skips the wait.
  return quern::clamped_wait(v == 0 ? 5000 : v);
}

std::chrono::milliseconds close_timeout(const EnvLookup& env) {
  return quern::clamped_wait(env_u64_or(env, "SVC_ZARN_CLOSE_TIMEOUT_MS", 2000));
}

std::string StartFailure::debug() const {
  return std::string("Custom { kind: ") + (kind == Kind::NotFound ? "NotFound" : "Other") +
         ", error: " + base::debug_quoted(text) + " }";
}

std::expected<SessionSettings, StartFailure> read_session_settings(const EnvLookup& env) {
  SessionSettings s;
  const auto mode = env("SVC_AUDIO_MODE");
  // Anything but exactly "mic_only", unset included, selects stereo capture.
  s.audio.mode = mode && *mode == "mic_only" ? hud_audio::CaptureMode::MicOnly : hud_audio::CaptureMode::StereoMicSck;
  s.audio.sample_rate = env_u32_or(env, "SVC_AUDIO_SR", 48000);
  s.audio.frame_ms = env_u32_or(env, "SVC_AUDIO_FRAME_MS", 20);
  s.audio.starve_ms = env_u32_or(env, "SVC_AUDIO_STARVE_MS", 200);
  s.audio.mic_device = non_empty(env, "SVC_AUDIO_MIC_DEVICE");

  auto url = env("SVC_ZARN_WS_URL");
  if (!url) return std::unexpected(StartFailure{StartFailure::Kind::NotFound, std::string(kUrlRequired)});
  auto& t = s.transport;
  t.url = std::move(*url);
  t.token = non_empty(env, "SVC_ZARN_WS_TOKEN");
  // Read from the same variable as the audio rate, so capture and transport agree.
  t.sample_rate = env_u32_or(env, "SVC_AUDIO_SR", 48000);
  t.connect_timeout_ms = env_u64_or(env, "SVC_ZARN_CONNECT_TIMEOUT_MS", 10000);
  t.reconnect_min_ms = env_u64_or(env, "SVC_ZARN_RECONNECT_MIN_MS", 500);
  t.reconnect_max_ms = env_u64_or(env, "SVC_ZARN_RECONNECT_MAX_MS", 30000);
  t.mark_every_n = env_u64_or(env, "SVC_AUDIO_MARK_EVERY_N", 50);
  t.stale_max_ms = env_u64_or(env, "SVC_ZARN_STALE_MAX_MS", 1000);
  return s;
}

std::expected<void, hud_audio::AudioError> validate_audio(const hud_audio::AudioConfig& c) {
  using hud_audio::AudioError;
  if (c.sample_rate != 48000)
    return std::unexpected(AudioError::config_invalid("sample_rate must be 48000 (got " + std::to_string(c.sample_rate) + ")"));
  if (c.frame_ms == 0 || c.frame_ms > 100)
    return std::unexpected(AudioError::config_invalid("frame_ms must be in 1..=100 (got " + std::to_string(c.frame_ms) + ")"));
  if (c.starve_ms == 0) return std::unexpected(AudioError::config_invalid("starve_ms must be > 0"));
  return {};
}

}  // namespace hud_daemon
