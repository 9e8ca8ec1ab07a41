#pragma once
// Keeps the sonavox: URL scheme pointing at the running copy of the app. On Linux the scheme
// handler is a desktop entry that lists "x-scheme-handler/sonavox" in its MimeType key, and the
// default handler is the one mimeapps.list names. At every start of an installed copy the
// maintenance run writes the running program's entry, makes it the default handler, then removes
// the entries of ours that claim the scheme for a program that no longer exists (ghost handlers).
// A development run (the program outside an installed bundle) changes nothing, so that the
// registration of an installed copy survives it.
//
// An installed bundle is the folder that holds the program and its resources/ folder, named with
// the extension ".app" (for example ~/Applications/Velmora AI.app/Sonavox).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace boot_maintenance {

// The bundle that holds the program `exe`: its folder, kept only when that folder's extension is
// exactly ".app". A program anywhere else (a build tree) has none.
std::optional<std::filesystem::path> bundle_path_for(const std::filesystem::path& exe);

// The running program's bundle (/proc/self/exe), if any.
std::optional<std::filesystem::path> running_bundle_path();

// The program inside a bundle: bundle / "Sonavox".
std::filesystem::path program_in_bundle(const std::filesystem::path& bundle);

// Starts the maintenance run on its own detached thread and returns at once.
void spawn(std::optional<std::filesystem::path> bundle);

// The maintenance run itself (the thread's body): re-registers, then removes ghosts, writing one
// "[boot-maint] " line per outcome to standard error. Without a bundle it only says so.
void run(const std::optional<std::filesystem::path>& bundle);

// Writes the running bundle's desktop entry into the user's applications folder, refreshes that
// folder's MIME cache (update-desktop-database; best effort: a missing or failing tool is only
// logged) and makes the entry the default handler of the scheme (xdg-mime). Errors: "bundle path
// missing: <path>", "xdg-mime default exit Some(1)", "xdg-mime default: <cause>", ...
base::Result<void> reregister_self(const std::filesystem::path& bundle);

// Lists the desktop entries that claim the scheme in every applications folder (the user's, then
// the system's in XDG_DATA_DIRS order) and deletes the ghosts of ours; returns how many went.
// Error: "no applications folder (HOME and XDG_DATA_HOME unset)".
base::Result<std::uint64_t> run_cleanup(const std::filesystem::path& bundle);

}  // namespace boot_maintenance
