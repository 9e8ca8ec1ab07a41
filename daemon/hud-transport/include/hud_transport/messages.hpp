// The texts on the engine's audio socket and the small formatting rules around them. JSON sent to the
// engine is compact with its keys in ascending byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace hud_transport {

std::string hello_message(std::uint32_t sample_rate);
std::string audio_mark_message(std::int64_t captured_at, std::int64_t sent_at, std::uint64_t seq);
std::string audio_stop_message();

struct TranscriptNotice {
  bool is_final = false;
  std::uint32_t chars = 0;  // UTF-8 byte length of "text", lower 32 bits
  bool operator==(const TranscriptNotice&) const = default;
};
struct SttReady {
  bool operator==(const SttReady&) const = default;
};
using EngineMessage = std::variant<TranscriptNotice, SttReady>;

// The engine's text messages that mean something to the daemon; everything else (another type,
// not an object, not JSON, trailing characters, nesting deeper than 128) gives nothing.
std::optional<EngineMessage> parse_engine_message(std::string_view text);

// A duration as the timeout error shows it: "10s", "2.5s", "500ms".
std::string format_duration_ms(std::uint64_t ms);

// IP_TOS marking is on unless the value is exactly "0", "no" or "false"; null means unset.
bool dscp_enabled(const char* value);

}  // namespace hud_transport
