/*
 * Deletes the user's stored data in a fixed order and builds the report as it goes: keychain
 * items, then the app's own folders, then Library entries under the home folder. The command
 * overload gathers the folders and HOME, then passes them to the overload that does the work. Both
 * check the scope before touching anything.
 */
#include "remove_all/remove_all.hpp"

#include <array>
#include <cstdlib>

namespace remove_all {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 8> kKeychainAccounts = {
    "device_id", "server_device_id", "access_token",    "refresh_token",
    "user_id",   "session_id",       "token_expires_at", "refresh_token_expires_at"};
// Each id added here widens what gets deleted, by one entry in each Library folder plus a
// preferences file.
constexpr std::array<std::string_view, 3> kBundleIds = {"com.sonavox.app", "ai.velmora.desktop", "com.tindrel.desktop"};
constexpr std::array<std::string_view, 5> kLibraryFolders = {"Library/Application Support", "Library/Logs",
                                                              "Library/WebKit", "Library/Caches",
                                                              "Library/HTTPStorages"};

// Removes `path` (a folder with all it holds, or a file) when it exists; true when it is gone now
// because of this call.
bool remove_entry(const fs::path& path) {
  std::error_code ec;
  // The absolute check comes first, so a relative path is never even looked up. An error while
  // looking counts as absent.
  if (!path.is_absolute() || !fs::exists(path, ec) || ec) return false;
  fs::remove_all(path, ec);
  // A removal that fails midway answers false, although part of the folder may be gone already.
  return !ec;
}

}  // namespace

std::vector<std::string> remove_all_data(std::string_view scope, const auth::Keychain& keychain,
                                         const Targets& targets) {
  if (scope != kRemoveAllScope) return {std::string(kNothingRemoved)};
  std::vector<std::string> removed;
  for (auto account : kKeychainAccounts)
    if (keychain.remove(account)) removed.push_back("keychain:" + std::string(account));

  // A folder the shell could not resolve holds an error instead of a path and is skipped.
  for (const auto& folder : targets.own_folders)
    if (folder && remove_entry(*folder)) removed.push_back(folder->string());

  // Without a usable home the report so far still stands, since the steps above do not depend on
  // it.
  if (!targets.home || targets.home->empty() || !fs::path(*targets.home).is_absolute()) return removed;
  fs::path home(*targets.home);
  for (auto id : kBundleIds) {
    std::vector<fs::path> entries;
    // With home "/h", the caches entry is "/h/Library/Caches/<id>". A path already removed above
    // no longer exists, so it is not reported twice.
    for (auto folder : kLibraryFolders) entries.push_back(home / folder / id);
    entries.push_back(home / "Library/Preferences" / (std::string(id) + ".plist"));
    for (const auto& entry : entries)
      if (remove_entry(entry)) removed.push_back(entry.string());
  }
  return removed;
}

std::expected<nlohmann::ordered_json, std::string> remove_all_data(const shell::AppHandlePtr& app,
                                                                   const std::string& scope) {
  // Answers a one-element array, not an error, and does so before app is dereferenced.
  if (scope != kRemoveAllScope) return nlohmann::ordered_json::array({std::string(kNothingRemoved)});
  Targets targets;
  targets.own_folders = {app->app_data_dir(), app->app_local_data_dir(), app->app_log_dir()};
  if (const char* home = std::getenv("HOME")) targets.home = home;
  return nlohmann::ordered_json(remove_all_data(scope, auth::keychain(), targets));
}

}  // namespace remove_all
