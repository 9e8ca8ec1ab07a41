/*
 * Builds the JSON texts sent to the engine and reads the ones it sends back, along with two small
 * rules for durations and a switch value. Incoming text passes a nesting check, then the parser,
 * then a look at its "type".
 */
#include "hud_transport/messages.hpp"

#include <nlohmann/json.hpp>

namespace hud_transport {

// The messages are assembled by hand with keys already in order; the inserted values are all
// integers, so nothing needs escaping.
std::string hello_message(std::uint32_t sample_rate) {
  return R"({"encoding":"linear16","sample_rate":)" + std::to_string(sample_rate) + R"(,"type":"audio.start"})";
}

std::string audio_mark_message(std::int64_t captured_at, std::int64_t sent_at, std::uint64_t seq) {
  return R"({"captured_at":)" + std::to_string(captured_at) + R"(,"sent_at":)" + std::to_string(sent_at) +
         R"(,"seq":)" + std::to_string(seq) + R"(,"type":"audio_mark"})";
}

std::string audio_stop_message() { return R"({"reason":"session_stopped","type":"audio.stop"})"; }

namespace {

// The engine is an outside party: refuse deep nesting before handing the text to the parser.
bool nesting_within(std::string_view text, int limit) {
  // Brackets inside strings do not count, and a backslash shields the next character, so an
  // escaped quote does not end the string. Only depth is judged here; malformed text is left to
  // the parser.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<EngineMessage> parse_engine_message(std::string_view text) {
  if (!nesting_within(text, 128)) return std::nullopt;
  // With exceptions off, invalid JSON comes back as a discarded value, tested next.
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto type = json.find("type");
  if (type == json.end() || !type->is_string()) return std::nullopt;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "dg_ready") return SttReady{};
  if (name != "transcript") return std::nullopt;
  TranscriptNotice notice;
  // A missing or wrongly typed "isFinal" or "text" leaves its default, and the transcript is still
  // reported.
  if (auto f = json.find("isFinal"); f != json.end() && f->is_boolean()) notice.is_final = f->get<bool>();
  if (auto t = json.find("text"); t != json.end() && t->is_string())
    notice.chars = static_cast<std::uint32_t>(t->get_ref<const std::string&>().size());
  return notice;
}

// 2500 gives "2.5s". For 1050 the remainder 50 is padded to "050" and trimmed to "05", giving
// "1.05s"; without the padding it would read 1.5. The trimming stops because a nonzero remainder
// has a nonzero digit.
std::string format_duration_ms(std::uint64_t ms) {
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out = std::to_string(ms / 1000);
  if (std::uint64_t frac = ms % 1000; frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 3 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += '.' + digits;
  }
  return out + 's';
}

// The comparison is case-sensitive, so "False" and an empty value leave marking on.
bool dscp_enabled(const char* value) {
  if (value == nullptr) return true;
  std::string_view v(value);
  return !(v == "0" || v == "no" || v == "false");
}

}  // namespace hud_transport
