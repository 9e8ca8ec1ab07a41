#pragma once
// Where the app keeps its per-user data. The shell's app data, local data and log folders and the
// boot trace (written before the shell exists) all follow this one rule, so a custom data folder
// moves all of them and removing that folder removes all of them.

#include <filesystem>
#include <optional>
#include <string_view>

namespace shell {

// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/<identifier> when HOME is set and not empty; nothing otherwise.
inline std::optional<std::filesystem::path> app_data_dir_for(std::string_view identifier, const char* xdg_data_home,
                                                             const char* home) {
  if (xdg_data_home && *xdg_data_home == '/') return std::filesystem::path(xdg_data_home) / identifier;
  if (home && *home) return std::filesystem::path(home) / ".local/share" / identifier;
  return std::nullopt;
}

}  // namespace shell
