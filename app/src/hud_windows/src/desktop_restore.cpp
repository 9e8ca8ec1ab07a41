/*
 * Makes or removes the link on the user's desktop that starts the app again. Each call works out
 * the desktop folder and the launcher afresh from the environment, clears old links, and then
 * creates a new one if asked. Nothing is remembered between calls, so the desktop itself is the
 * only state. Filesystem errors are swallowed through error codes.
 */
#include "hud_windows/desktop_restore.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/utf8.hpp"

namespace desktop_restore {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLinkName = "Velmora AI";
constexpr std::string_view kDesktopEntry = "com.sonavox.app.desktop";

// A variable that is set but empty counts as unset, so the callers' defaults apply to it as well.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The value of XDG_DESKTOP_DIR in user-dirs.dirs: a double-quoted shell word, either "$HOME/…" or
// an absolute path, with backslash escapes.
std::optional<fs::path> desktop_dir_entry(const fs::path& home, std::string_view text) {
  // Later lines overwrite earlier ones, so the last usable entry wins, as it would in a shell. A
  // malformed line leaves an earlier value in place.
  std::optional<fs::path> found;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || !std::string_view(line).substr(start).starts_with("XDG_DESKTOP_DIR=\"")) continue;
    std::string value;
    bool closed = false;
    // The prefix XDG_DESKTOP_DIR=" is 17 characters long, so the scan starts just after the
    // opening quote.
    for (auto i = start + 17; i < line.size(); ++i) {
      // The escaped character is taken as it is, so \" adds a quote to the value and does not end
      // it.
      if (line[i] == '\\' && i + 1 < line.size()) value += line[++i];
      else if (line[i] == '"') {
        closed = true;
        break;
      } else value += line[i];
    }
    if (!closed) continue;
    // For "$HOME/Desk", substr(5) leaves "/Desk". Without relative_path() that absolute path would
    // replace home in the join.
    if (value == "$HOME" || value.starts_with("$HOME/")) found = home / fs::path(value.substr(5)).relative_path();
    else if (value.starts_with('/')) found = fs::path(value);
  }
  return found;
}

// A missing or unreadable file gives empty text, which makes desktop_folder fall back to the
// Desktop folder under home.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The user's own data folder is searched before the system ones, and the first regular file found
// wins.
std::optional<fs::path> installed_desktop_entry(const fs::path& home) {
  std::vector<fs::path> roots;
  roots.push_back(env("XDG_DATA_HOME").value_or((home / ".local/share").string()));
  std::istringstream dirs(env("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share"));
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty()) roots.emplace_back(dir);
  for (const auto& root : roots) {
    auto entry = root / "applications" / kDesktopEntry;
    std::error_code ec;
    if (fs::is_regular_file(entry, ec)) return entry;
  }
  return std::nullopt;
}

// symlink_status does not follow the link, so a link whose target has gone is still recognised and
// can be removed.
bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::symlink;
}

}  // namespace

fs::path desktop_folder(const fs::path& home, std::string_view user_dirs) {
  return desktop_dir_entry(home, user_dirs).value_or(home / "Desktop");
}

Link restore_link(const fs::path& desktop, const fs::path& launcher) {
  bool entry = launcher.extension() == ".desktop";
  return {desktop / (std::string(kLinkName) + (entry ? ".desktop" : "")), launcher};
}

// Both names are needed because the launcher can change between runs: a link made for the program
// must still go once a desktop entry is installed.
std::vector<fs::path> link_names(const fs::path& desktop) {
  return {desktop / (std::string(kLinkName) + ".desktop"), desktop / std::string(kLinkName)};
}

std::optional<Places> places_from_environment() {
  auto home = env("HOME");
  if (!home || !base::valid_utf8(*home)) return std::nullopt;
  fs::path config = env("XDG_CONFIG_HOME").value_or(*home + "/.config");
  Places places{desktop_folder(*home, read_text(config / "user-dirs.dirs")), installed_desktop_entry(*home)};
  if (!places.launcher) {
    std::error_code ec;
    // The kernel's link to the running executable. If it cannot be read the launcher stays empty,
    // and apply then only removes links.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) places.launcher = exe;
  }
  return places;
}

void apply(const Places& places, bool show) {
  // Removal comes first even when a link is wanted, since create_symlink fails on an existing name
  // and would leave an outdated target.
  for (const auto& name : link_names(places.desktop)) {
    std::error_code ec;
    if (is_link(name)) fs::remove(name, ec);
  }
  if (!show || !places.launcher) return;
  auto link = restore_link(places.desktop, *places.launcher);
  std::error_code ec;
  // Fails harmlessly when a real file of that name is in the way: it is left as it is.
  fs::create_symlink(link.target, link.path, ec);
}

void set_desktop_restore_impl(const shell::AppHandlePtr&, bool show) {
  if (auto places = places_from_environment()) apply(*places, show);
}

}  // namespace desktop_restore
