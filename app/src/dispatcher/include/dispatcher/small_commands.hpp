#pragma once
// Bodies of the small commands that belong to no other module: `get_app_version`, `quit_app`,
// `read_env`, and the two settings-page openers, `open_macos_permission_pane` and
// `open_privacy_settings`.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace dispatcher {

// `get_app_version`: the version compiled into the program; records "cmd"/"get_app_version ENTERED".
std::string get_app_version();

// `quit_app`: asks the shell to end the event loop with exit code 0.
void quit_app(const shell::AppHandlePtr& app);

// `read_env`: the value of one of the few variables the page may read, else nothing. Keys whose
// upper-case form holds a secret-like word are refused before the allow list is consulted; a value
// that is not valid UTF-8 reads as nothing.
using EnvLookup = std::function<const char*(const char* name)>;
std::optional<std::string> read_env(std::string_view key, const EnvLookup& lookup);
// The command, on the process environment.
std::optional<std::string> read_process_env(const std::string& key);

// The settings pages on this desktop. Linux has no macOS privacy panes: each request is recorded
// (so tests and logs can see what was asked) and, where GNOME Settings has a matching panel and
// `gnome-control-center` is on the search path, that panel is opened. The program is started with
// an argv (never through a shell) through the process module and reaped in the background, since
// it keeps running as the settings window.
struct SettingsRequest {
  std::string command;  // "open_macos_permission_pane" or "open_privacy_settings"
  std::string target;   // the pane or URI asked for
  std::string opened;   // the argv run, joined by blanks; "" when nothing was run
};

class SettingsOpener {
 public:
  // Searches `gnome-control-center` in `search_path` (a PATH-style list).
  explicit SettingsOpener(std::string search_path);
  static SettingsOpener from_environment();

  std::expected<base::Json, std::string> open_permission_pane(std::string_view pane);
  std::expected<base::Json, std::string> open_privacy_settings(std::string_view uri);

  // Every request made in this process, oldest first.
  static std::vector<SettingsRequest> recorded();

 private:
  std::string m_search_path;
};

// The two commands, on the search path of the process environment.
std::expected<shell::Json, std::string> open_macos_permission_pane(const std::string& pane);
std::expected<shell::Json, std::string> open_privacy_settings(const std::string& uri);

// The System Settings address of a macOS privacy pane; nothing for an unknown pane.
std::optional<std::string_view> macos_pane_url(std::string_view pane);
// The GNOME Settings panel that stands in for it; nothing when GNOME has none.
std::optional<std::string_view> gnome_panel_for(std::string_view pane);

}  // namespace dispatcher
