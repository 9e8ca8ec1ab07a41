// The daemon's message catalogue: commands from the desktop app (tagged by "cmd") and events back
// (tagged by "type"), with the JSON encoding both sides use.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace hud_ipc {

// ---- commands ----
namespace cmd {
struct Start {};
struct Stop {};
struct GazeOn {};
struct GazeOff {};
struct Mute {
  std::uint8_t channel = 0;  // 0 microphone, 1 system audio; others are ignored by the daemon
  bool on = false;
};
struct Lang {
  std::string value;
};
struct Ping {};
}  // namespace cmd

using Command = std::variant<cmd::Start, cmd::Stop, cmd::GazeOn, cmd::GazeOff, cmd::Mute, cmd::Lang, cmd::Ping>;

// One frame body -> one command. The error text is for the log only.
std::expected<Command, std::string> decode_command(std::string_view body);
// Compact JSON with "cmd" first (what the desktop app sends).
std::string encode_command(const Command& c);
std::string_view command_name(const Command& c);

// ---- events ----
struct ChannelState {
  bool muted = false;
  std::string capture;  // "ok", "no_frames", "no_render_stream", "disabled"
  std::int64_t rms = 0;
};

namespace ev {
struct Ready {
  std::string version = "0.1.0";
};
struct SidecarState {
  std::string state;  // "idle" or "active"
};
struct AudioStatus {
  std::string state;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::string> short_;  // written as "short"
  std::optional<double> delay_sec;
};
struct AudioMetrics {
  std::uint64_t dropped_frames = 0;
  std::uint64_t mic_ring_drops = 0;
  std::uint64_t sys_ring_drops = 0;
  std::uint64_t mic_accum_drops = 0;
  std::uint64_t sys_accum_drops = 0;
  std::uint64_t stale_flushed = 0;
  std::uint32_t ws_queue_depth = 0;
  std::uint32_t ws_connect_count = 0;
};
struct ZarnWsStatus {
  std::string state;  // "connected", "disconnected", "stt_ready"
  std::optional<std::string> url;  // with "connected" only, token already redacted
};
struct GazeToggle {
  bool enabled = false;
  bool changed = false;
};
struct Error {
  std::string component;  // "audio" or "zarn_ws"
  std::string message;
};
struct Pong {};
struct Transcript {
  bool final_ = false;  // written as "final"
  std::uint32_t chars = 0;
};
struct AudioState {
  ChannelState ch0;
  ChannelState ch1;
};
struct Shutdown {};
}  // namespace ev

using Event = std::variant<ev::Ready, ev::SidecarState, ev::AudioStatus, ev::AudioMetrics, ev::ZarnWsStatus,
                           ev::GazeToggle, ev::Error, ev::Pong, ev::Transcript, ev::AudioState, ev::Shutdown>;

// Compact JSON, "type" first, then the fields in catalogue order; absent optionals are left out;
// a non-finite number is written as null.
std::string encode_event(const Event& e);
std::string serialize_channel_state(const ChannelState& s);
std::string_view event_type(const Event& e);

// Shorthands for the events most producers send.
inline Event sidecar_state(std::string_view s) { return ev::SidecarState{std::string(s)}; }
inline Event audio_status(std::string_view state, std::optional<std::uint32_t> rate = std::nullopt,
                          std::optional<std::string> short_ = std::nullopt,
                          std::optional<double> delay = std::nullopt) {
  return ev::AudioStatus{std::string(state), rate, std::move(short_), delay};
}
inline Event error_event(std::string_view component, std::string message) {
  return ev::Error{std::string(component), std::move(message)};
}

}  // namespace hud_ipc
