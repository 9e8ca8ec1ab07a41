#pragma once
// The desktop restore link: while the app is hidden, a symbolic link on the user's desktop gives a
// way back (opening it starts the app again, which hands over to the running one and shows the HUD).
// It points at the app's launcher: its desktop entry when one is installed, else the program.
// Removal touches only symbolic links: a real file or folder of that name is never removed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace desktop_restore {

// The desktop folder named by a user-dirs.dirs text (XDG_DESKTOP_DIR="$HOME/…" or "/…"), else
// `home`/Desktop.
std::filesystem::path desktop_folder(const std::filesystem::path& home, std::string_view user_dirs);

struct Link {
  std::filesystem::path path;    // the link on the desktop
  std::filesystem::path target;  // what it points at
  bool operator==(const Link&) const = default;
};
// The link for a launcher: "Velmora AI.desktop" for a desktop entry, "Velmora AI" for the program.
Link restore_link(const std::filesystem::path& desktop, const std::filesystem::path& launcher);
// Every name a restore link may have in `desktop`.
std::vector<std::filesystem::path> link_names(const std::filesystem::path& desktop);

// Where the link goes and what it points at, from the environment (HOME, XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_DATA_DIRS) and the running program; nothing when HOME is unset or not UTF-8.
struct Places {
  std::filesystem::path desktop;
  std::optional<std::filesystem::path> launcher;
};
std::optional<Places> places_from_environment();

// Removes the restore links of `places` (symbolic links only), then with `show` makes one. Never
// reports an error: the link is a convenience.
void apply(const Places& places, bool show);

// `set_desktop_restore` {show}, also called with false at setup, reopen and second launch.
void set_desktop_restore_impl(const shell::AppHandlePtr& app, bool show);

}  // namespace desktop_restore
