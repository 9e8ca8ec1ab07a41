#pragma once
// Unpacks an update archive (tar, compressed or not) into a fresh folder without letting any
// entry reach outside it: no absolute names, no "..", no symbolic or hard link that leads out of
// the folder (also through other links), no device, pipe or socket, nothing written through a
// link, and a bound on entries and bytes. Set-user-id and set-group-id bits are dropped.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace updater {

struct ExtractLimits {
  std::uint64_t max_bytes = 0;  // sum of all file contents
  std::uint64_t max_entries = 0;
};

// An entry's name made relative and plain ("./a//b/" → "a/b"; "." and "./" → empty, the folder
// itself), or why it is refused.
base::Result<std::filesystem::path> entry_path(std::string_view name);

// Where `path` (relative to `root`) leads once every symbolic link on the way that exists under
// `root` is followed: the relative result, or an error when it leaves `root`. Parts that do not
// exist yet are taken as written.
base::Result<std::filesystem::path> resolve_within(const std::filesystem::path& root,
                                                   const std::filesystem::path& path);

// Extracts `archive` into `destination`, an existing empty folder. On an error the folder is left
// as far as it got; the caller removes it.
base::Result<void> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                   ExtractLimits limits);

}  // namespace updater
