#pragma once
// The engine runs from a copy of the resources bundle `velmora-sidecar` in the app's local data
// folder, refreshed when the bundle's fingerprint (app version, size:mtime of server.ts, bun and
// package.json) differs from the stamp written at the last staging.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace sidecar_zarn {

inline constexpr std::string_view app_version = "0.1.0";

// "0.1.0|{size}:{mtime}|…" for server.ts, bun and package.json ("missing" for one that is not there).
std::string fingerprint(const std::filesystem::path& bundle);

// Copies the tree. A symbolic link to a folder is recreated when it points inside the source tree,
// else the tree it points to is copied; a link to a file is copied as the file. First error wins.
std::expected<void, std::string> copy_dir_all(const std::filesystem::path& from, const std::filesystem::path& to);

// <resources>/resources/velmora-sidecar, else <resources>/velmora-sidecar: the first with server.ts.
std::optional<std::filesystem::path> find_source_bundle(const std::filesystem::path& resources);

// Stages `source` into <local_data>/velmora-sidecar unless its stamp matches; logs as it goes.
std::optional<std::filesystem::path> stage_bundle(const std::filesystem::path& source,
                                                  const std::filesystem::path& local_data);

std::optional<std::filesystem::path> resolve_staged_dir(const shell::AppHandlePtr& app);

}  // namespace sidecar_zarn
