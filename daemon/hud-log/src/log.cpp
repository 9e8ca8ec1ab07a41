/*
 * Turns a log event into one finished text line and hands it to the sink or to standard error. An
 * event first passes enabled(), which tests an atomic floor and only then takes the mutex to ask
 * the filter; write() copies the colour under that mutex, then formats and emits with the mutex
 * released. Filters are parsed from directive text, and init() installs one together with the
 * floor derived from it. write() does not consult the filter itself, so callers check enabled()
 * first, as the inline level helpers do.
 */
#include "hud_log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/debug_quote.hpp"
#include "base/utf8.hpp"

namespace hud_log {

namespace {

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  // The parameter is unsigned char because isalnum is undefined for negative values, which bytes
  // above 127 would give where char is signed.
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// `m` guards `filter` and `color`; `floor` and `sink` are read without it. The initial floor
// equals the default level of a fresh Filter, so the two agree before init() runs.
struct Global {
  std::mutex m;
  Filter filter;
  Color color = Color::off;
  std::atomic<Level> floor{Level::info};  // lowest level any directive enables, for a cheap check
  std::atomic<void (*)(std::string_view)> sink{nullptr};
};

Global& global() {
  static Global* g = new Global;  // never destroyed: threads may log during process exit
  return *g;
}

void write_stderr(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // The kernel may take only part of the line, so the pointer and the remainder advance by what
    // it took: 60 of 100 bytes accepted leaves 40 for the next pass.
    const auto n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

const char* level_color(Level l) {
  switch (l) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

}  // namespace

// The words are padded to five characters so that the targets after them line up.
std::string_view level_word(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
    case Level::off: return "  OFF";
  }
  return "?????";
}

std::optional<Level> parse_level(std::string_view word) {
  std::string w(word);
  std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
  if (w == "trace") return Level::trace;
  if (w == "debug") return Level::debug;
  if (w == "info") return Level::info;
  if (w == "warn") return Level::warn;
  if (w == "error") return Level::error;
  if (w == "off") return Level::off;
  return std::nullopt;
}

Field::Field(std::string_view n, std::string_view text) : name(n), value(base::debug_quoted(text)) {}

Field::Field(std::string_view n, double v) : name(n) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  value.assign(buf, ec == std::errc() ? end : buf);
  if (std::isfinite(v) && value.find_first_of(".e") == std::string::npos) value += ".0";
}

Field Field::raw(std::string_view n, std::string_view display) {
  Field f;
  f.name = n;
  f.value = display;
  return f;
}

// With hud_audio=warn and hud_audio::mic=debug, the target hud_audio::mic matches both and the
// longer one decides, so its debug lines pass. The rest after the prefix must begin with "::",
// which keeps hud_audio from matching hud_audio2. Between directives of equal length the later one
// wins, through the >= test.
bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::off) return false;
  std::size_t best_len = 0;
  bool matched = false;
  Level want = default_level;
  for (const auto& [t, l] : targets) {
    const bool match = target == t || (target.starts_with(t) && target.substr(t.size()).starts_with("::"));
    if (match && (!matched || t.size() >= best_len)) {
      matched = true;
      best_len = t.size();
      want = l;
    }
  }
  return want != Level::off && level >= want;
}

// Consumes the list one comma at a time. "hud_transport=debug,warn" yields one target at debug and
// a default of warn; "hud_transport=debug" alone yields the same target with the default off.
std::expected<Filter, std::string> parse_filter(std::string_view directives) {
  Filter f;
  bool saw_default = false;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    auto d = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    // Empty entries are skipped, so doubled or trailing commas are not errors.
    if (d.empty()) continue;
    const auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      // Level words are tried before targets, so a bare "debug" sets the default and never names a
      // target. A repeated default replaces the earlier one.
      if (auto l = parse_level(d)) {
        f.default_level = *l;
        saw_default = true;
      } else if (valid_target(d)) {
        f.targets.emplace_back(std::string(d), Level::trace);  // a bare target enables all its levels
      } else {
        return std::unexpected(std::string(d));
      }
      continue;
    }
    const auto target = trim(d.substr(0, eq));
    const auto level = parse_level(trim(d.substr(eq + 1)));
    if (!valid_target(target) || !level) return std::unexpected(std::string(d));
    f.targets.emplace_back(std::string(target), *level);
  }
  // With only target directives, targets that none of them names stay silent.
  if (!saw_default && !f.targets.empty()) f.default_level = Level::off;
  return f;
}

Filter filter_from_env(const char* svc_log) {
  if (!svc_log || !*svc_log || !base::valid_utf8(svc_log)) return Filter{};
  auto f = parse_filter(svc_log);
  return f ? *f : Filter{};
}

Color color_from_env(const char* no_color) { return no_color && *no_color ? Color::off : Color::on; }

std::string format_line(std::chrono::system_clock::time_point at, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, Color color) {
  std::string line;
  line.reserve(96 + message.size());
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  // Plain division rounds toward zero, which would put times before 1970 in the wrong second. For
  // us = -1 this gives second -1, and the fraction below becomes 999999, one microsecond before
  // the epoch.
  const std::time_t secs = static_cast<std::time_t>(us >= 0 ? us / 1'000'000 : (us - 999'999) / 1'000'000);
  std::tm tm{};
  char buf[48];
  // gmtime_r fills the local `tm`, so concurrent callers share no buffer.
  if (gmtime_r(&secs, &tm) && std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm) > 0) {
    line += buf;
    std::snprintf(buf, sizeof buf, ".%06lldZ", static_cast<long long>(((us % 1'000'000) + 1'000'000) % 1'000'000));
    line += buf;
  } else {
    line += "<unknown time>";
  }
  line.push_back(' ');
  // The colour wraps the level word alone and is reset before the target.
  if (color == Color::on) line += level_color(level);
  line += level_word(level);
  if (color == Color::on) line += "\x1b[0m";
  line.push_back(' ');
  line += target;
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line.push_back(' ');
    line += f.name;
    line.push_back('=');
    line += f.value;
  }
  line.push_back('\n');
  return line;
}

void init(Filter filter, Color color) {
  auto& g = global();
  std::lock_guard lk(g.m);
  // The floor is the minimum over the default and every target level: "warn,hud_transport=debug"
  // gives debug. Any higher value would make enabled() reject lines that a directive allows. It
  // has to be computed before the filter is moved from.
  Level floor = filter.default_level;
  for (const auto& [t, l] : filter.targets) floor = std::min(floor, l);
  g.filter = std::move(filter);
  g.color = color;
  g.floor.store(floor, std::memory_order_release);
}

void set_sink(void (*sink)(std::string_view line)) { global().sink.store(sink, std::memory_order_release); }

bool enabled(Level level, std::string_view target) {
  auto& g = global();
  // Below the floor no directive can pass, so most disabled lines at that level cost one atomic
  // load. At or above it the filter still has to decide per target.
  if (level < g.floor.load(std::memory_order_acquire)) return false;
  std::lock_guard lk(g.m);
  return g.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& g = global();
  Color color;
  {
    std::lock_guard lk(g.m);
    color = g.color;
  }
  const auto line = format_line(std::chrono::system_clock::now(), level, target, message, fields, color);
  // The pointer is loaded once and kept, so a concurrent set_sink(nullptr) cannot change it
  // between the test and the call.
  if (auto sink = g.sink.load(std::memory_order_acquire))
    sink(line);
  else
    write_stderr(line);
}

}  // namespace hud_log
