#pragma once
// Launch-services maintenance, started by setup. Linux has no launch-services database: the step
// records the bundle path it was given, for logs and tests.

#include <filesystem>
#include <optional>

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
