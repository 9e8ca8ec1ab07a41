#pragma once
// Removes everything the app stored about the user on this machine: its keychain items, its own
// folders, and the per-user Library entries of its bundle identifiers. Answers what was removed,
// in order: "keychain:<account>" for each keychain item, then the path of each removed entry.
// Failures are not errors: an item that could not be removed is left out of the report.
//
// Only absolute folders are ever removed: an empty or relative HOME or app folder removes nothing
// there (a relative path would resolve against whatever the working folder happens to be).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "keychain/keychain.hpp"
#include "shell/app.hpp"

namespace remove_all {

inline constexpr std::string_view kRemoveAllScope = "remove_all";
inline constexpr std::string_view kNothingRemoved = "keep_data: nothing removed";

struct Targets {
  // The app data, app local data and app log folders, in that order, as the shell resolved them.
  std::vector<std::expected<std::filesystem::path, std::string>> own_folders;
  std::optional<std::string> home;  // $HOME, when set
};

std::vector<std::string> remove_all_data(std::string_view scope, const auth::Keychain& keychain, const Targets& targets);

// The command `remove_all_data`, on the process-wide keychain, the shell's folders and $HOME.
std::expected<nlohmann::ordered_json, std::string> remove_all_data(const shell::AppHandlePtr& app,
                                                                   const std::string& scope);

}  // namespace remove_all
