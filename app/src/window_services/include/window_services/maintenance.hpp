#pragma once
// Start-up housekeeping started by setup: launch-services maintenance and the self-update task.
// Linux has no launch-services database; the maintenance step records the bundle path it was given.

#include <filesystem>
#include <optional>

#include "shell/app.hpp"

namespace boot_maintenance {

// The app bundle that holds `exe`: the executable's path with its last three components removed,
// kept only when all three exist and the result ends in ".app". A development run has none.
std::optional<std::filesystem::path> bundle_path_for(const std::filesystem::path& exe);

// The running executable's bundle (/proc/self/exe), if any.
std::optional<std::filesystem::path> running_bundle_path();

// Starts the maintenance run for `bundle` and returns at once.
void spawn(std::optional<std::filesystem::path> bundle);

// The bundle path of the last `spawn`, if one was made (nullopt inside: spawned without a bundle).
std::optional<std::optional<std::filesystem::path>> last_spawned();

}  // namespace boot_maintenance

namespace updater {
// The self-update task body (run detached on the async runtime). Update checks need a release
// endpoint and key that this build does not have yet; the task logs that and ends.
void update_task(shell::AppHandlePtr app);
}  // namespace updater
