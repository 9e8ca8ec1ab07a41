/*
 * Converts between desktop-entry text and program paths, and judges which entries may be deleted.
 * Reading goes from parse_claim through exec_program, which undoes the string escapes, then the
 * quotes, then the doubled percent signs. Writing goes from render_entry through exec_argument,
 * which applies the same three layers in the opposite order, so a change on one side needs its
 * mirror on the other. decide combines a parsed claim with a state found beforehand by
 * program_state. No function here writes or deletes a file.
 */
#include "boot_maintenance/claims.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace boot_maintenance {
namespace {

std::string_view trim_blanks(std::string_view s) {
  auto begin = s.find_first_not_of(" \t");
  // Without this exit a string of blanks would pass npos to substr as the start, which throws.
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(" \t");
  return s.substr(begin, end - begin + 1);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool lists_scheme(std::string_view mime_types) {
  while (!mime_types.empty()) {
    auto end = mime_types.find(';');
    // Without a further semicolon end is npos and substr takes the rest of the list. For
    // "text/html; X-Scheme-Handler/Sonavox;" the first item fails and the second matches after
    // trimming and case folding.
    if (equal_ignoring_ascii_case(trim_blanks(mime_types.substr(0, end)), kSchemeMimeType)) return true;
    if (end == std::string_view::npos) break;
    mime_types.remove_prefix(end + 1);
  }
  return false;
}

// The general string escapes of desktop-entry values.
std::string unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has no partner and is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (char next = value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // An unknown escape keeps both characters, so a singly escaped \$ reaches the quote reader
      // in exec_program intact.
      default: out += '\\'; out += next;
    }
  }
  return out;
}

bool escapable_in_quotes(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

// The characters that make an Exec argument need quotes.
bool reserved(char c) { return std::string_view(" \t\n\r\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos; }

// A literal percent sign is written "%%", inside quotes too: field codes are expanded after the
// quotes are read.
std::string double_percent(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string single_percent(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    // Pairs are taken from the left: "%%%" gives "%%", and the single sign of a field code such as
    // "%u" stays.
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

}  // namespace

std::optional<Claim> parse_claim(const std::filesystem::path& entry, std::string_view text) {
  bool in_entry_group = false;
  bool claims = false, hidden = false;
  std::optional<std::string> exec;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // The rest of the text is advanced before the line is examined, so that each continue below
    // still moves on and the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_blanks(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header switches the flag off again, so the Exec of an action group cannot
      // replace the entry's own.
      in_entry_group = line == "[Desktop Entry]";
      continue;
    }
    auto eq = line.find('=');
    if (!in_entry_group || eq == std::string_view::npos) continue;
    auto key = trim_blanks(line.substr(0, eq));
    auto value = trim_blanks(line.substr(eq + 1));
    // When a key is repeated, its last value counts.
    if (key == "MimeType") claims = lists_scheme(value);
    else if (key == "Hidden") hidden = value == "true";
    else if (key == "Exec") exec = std::string(value);
  }
  if (!claims || hidden) return std::nullopt;
  // A claim whose Exec is absent or malformed is still returned, without a program; decide then
  // keeps that entry as foreign.
  Claim claim{entry, std::nullopt};
  if (exec)
    if (auto program = exec_program(*exec)) claim.program = std::filesystem::path(*program);
  return claim;
}

std::optional<std::string> exec_program(std::string_view exec) {
  auto value = unescape_value(exec);
  std::size_t i = value.find_first_not_of(' ');
  if (i == std::string::npos) return std::nullopt;
  std::string program;
  // Quoted and bare pieces that touch join into one argument: "/opt/My App"/Sonavox --flag gives
  // /opt/My App/Sonavox. Only a space outside quotes ends it.
  while (i < value.size() && value[i] != ' ') {
    if (value[i] != '"') {
      program += value[i++];
      continue;
    }
    for (++i;; ++i) {
      if (i >= value.size()) return std::nullopt;  // unterminated quote
      if (value[i] == '"') break;
      if (value[i] == '\\') {
        if (i + 1 >= value.size() || !escapable_in_quotes(value[i + 1])) return std::nullopt;
        ++i;
      }
      program += value[i];
    }
    ++i;
  }
  if (program.empty()) return std::nullopt;
  return single_percent(program);
}

std::string exec_argument(const std::filesystem::path& program) {
  // For /a b/50%$ the doubling gives /a b/50%%$, the quoting "/a b/50%%\$", and the string escapes
  // "/a b/50%%\\$". A path returned unquoted needs no string escapes, because backslash, newline,
  // tab and carriage return all count as reserved.
  auto path = double_percent(program.string());
  // Quoted only when it must be: xdg-utils' own lookups (xdg-open without a desktop environment)
  // take the Exec program up to the first blank, quotes and all.
  if (std::ranges::none_of(path, reserved)) return path;
  std::string quoted = "\"";
  for (char c : path) {
    if (escapable_in_quotes(c)) quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The string escapes apply on top of the quoting: each backslash doubles, and the characters a
  // line cannot hold are written as escapes.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string render_entry(std::string_view tmpl, const std::filesystem::path& program) {
  static constexpr std::string_view kMarker = "@EXEC@";
  std::string out(tmpl);
  // Only the first marker is replaced; a template without one comes back unchanged.
  if (auto at = out.find(kMarker); at != std::string::npos) out.replace(at, kMarker.size(), exec_argument(program));
  return out;
}

XdgDirs application_dirs(const char* home, const char* data_home, const char* data_dirs) {
  auto usable = [](const char* value) { return value && *value && std::filesystem::path(value).is_absolute(); };
  XdgDirs dirs;
  if (usable(data_home)) dirs.user = std::filesystem::path(data_home) / "applications";
  else if (home && *home) dirs.user = std::filesystem::path(home) / ".local/share/applications";
  std::string_view list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share/:/usr/share/";
  while (!list.empty()) {
    auto end = list.find(':');
    // The copy gives usable the terminated string it needs, which a slice of the list is not.
    // Empty items between two colons are dropped by the same check.
    std::string item(list.substr(0, end));
    if (usable(item.c_str())) dirs.system.push_back(std::filesystem::path(item) / "applications");
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return dirs;
}

XdgDirs application_dirs_from_environment() {
  return application_dirs(std::getenv("HOME"), std::getenv("XDG_DATA_HOME"), std::getenv("XDG_DATA_DIRS"));
}

bool ours_by_name(const std::filesystem::path& entry) {
  auto name = entry.filename().string();
  // The 8 is the length of ".desktop", so the prefix is "com.sonavox.app-":
  // "com.sonavox.app-old.desktop" is ours, "com.sonavox.apple.desktop" is not.
  static const std::string kOlderPrefix = std::string(kEntryName.substr(0, kEntryName.size() - 8)) + "-";
  return name == kEntryName || (name.starts_with(kOlderPrefix) && name.ends_with(".desktop"));
}

ProgramState program_state(const std::filesystem::path& program) {
  struct stat st {};
  // stat follows symbolic links, so a link whose target is gone counts as missing.
  if (::stat(program.c_str(), &st) == 0) return ProgramState::present;
  return errno == ENOENT || errno == ENOTDIR ? ProgramState::missing : ProgramState::unknown;
}

Decision decide(const Claim& claim, ProgramState state, const std::filesystem::path& running_program) {
  // The file name, a readable program and the program's name must all fit; failing one is enough
  // to leave the entry alone.
  if (!ours_by_name(claim.entry) || !claim.program || claim.program->filename() != kProgramName)
    return Decision::keep_foreign;
  // Tested before the state, so the running copy's entry is kept even when its program was
  // reported missing. The paths are compared as written, without resolving links.
  if (*claim.program == running_program) return Decision::keep_running;
  if (claim.program->is_relative()) return Decision::keep_unchecked;
  switch (state) {
    case ProgramState::present: return Decision::keep_present;
    case ProgramState::missing: return Decision::remove_ghost;
    case ProgramState::unknown: break;
  }
  return Decision::keep_unchecked;
}

}  // namespace boot_maintenance
