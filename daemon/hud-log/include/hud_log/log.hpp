// The daemon's structured log on standard error: one line per event with the time, the level in
// capitals, the target, the message and key=value fields, filtered by SVC_LOG directives.
//
//   hud_log::info("hud_transport", "ws connect", {{"url", redacted}, {"attempt", n}});
//
// Every function is safe from any thread, audio callbacks included (a line is built in one string
// and written with one call).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hud_log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_word(Level level);
std::optional<Level> parse_level(std::string_view word);  // case-insensitive, includes "off"

// One field. Text values are written quoted with escapes; numbers and booleans bare. `raw` writes
// a text as it stands (for values already in their display form).
struct Field {
  std::string name;
  std::string value;

  Field(std::string_view n, std::string_view text);
  Field(std::string_view n, const char* text) : Field(n, std::string_view(text)) {}
  Field(std::string_view n, const std::string& text) : Field(n, std::string_view(text)) {}
  Field(std::string_view n, bool b) : name(n), value(b ? "true" : "false") {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Field(std::string_view n, I v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, double v);

  static Field raw(std::string_view n, std::string_view display);

 private:
  Field() = default;
};

// The filter: a default level and per-target levels (a directive's target matches the target
// itself and its `::` children; the longest matching directive wins).
struct Filter {
  Level default_level = Level::info;
  std::vector<std::pair<std::string, Level>> targets;

  bool enabled(Level level, std::string_view target) const;
};

// A directive list ("info", "hud_transport=debug,warn"); an error names the first bad directive.
std::expected<Filter, std::string> parse_filter(std::string_view directives);
// SVC_LOG as the daemon reads it: absent, not UTF-8, empty or with any bad directive -> "info".
Filter filter_from_env(const char* svc_log);

enum class Color : std::uint8_t { off, on };
// NO_COLOR set to a non-empty value turns colour off.
Color color_from_env(const char* no_color);

// The whole line including the trailing newline. Time is UTC with microseconds.
std::string format_line(std::chrono::system_clock::time_point at, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, Color color);

// Installs the process-wide filter and colour. Before init, the filter is "info" with colour off.
void init(Filter filter, Color color);
// Where lines go (standard error by default); tests point it elsewhere. The sink must be
// thread-safe. Pass an empty function to restore standard error.
void set_sink(void (*sink)(std::string_view line));

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::trace, t)) write(Level::trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::debug, t)) write(Level::debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::info, t)) write(Level::info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::warn, t)) write(Level::warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::error, t)) write(Level::error, t, m, f);
}

// The targets of the daemon's modules.
namespace target {
inline constexpr std::string_view daemon = "sonavoxd";
inline constexpr std::string_view stdio = "hud_ipc::stdio";
inline constexpr std::string_view mic = "hud_audio::mic";
inline constexpr std::string_view sck = "hud_audio::sck";
inline constexpr std::string_view mixer = "hud_audio::mixer";
inline constexpr std::string_view transport = "hud_transport";
}  // namespace target

}  // namespace hud_log
