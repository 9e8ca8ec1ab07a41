#pragma once
// Files only the user may read. Logs, reports and session records carry transcripts, answers and
// identifiers: their folders are 0700 and the files 0600, and a folder or file left looser (by an
// earlier build, or by a umask) is tightened the next time it is written.
//
// Also the rotation both logs share: a file over its limit becomes "<name>.1", replacing the
// previous generation. Errors are the system's text; callers add their own prefix.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "process/fd.hpp"

namespace private_files {

template <class T>
using Result = std::expected<T, std::string>;

// Creates `dir` (0700) and any missing parents (with the default mode), or tightens `dir` when it
// exists with access for others.
Result<void> make_private_dir(const std::filesystem::path& dir);

enum class Open { append, truncate };
// Opens `path` for writing (close-on-exec), creating it 0600; an existing file is tightened first.
Result<process::Fd> open_private(const std::filesystem::path& path, Open mode);

// Creates or truncates `path` (0600) and writes all of `content`.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view content);

// Creates `path` (0600) and writes all of `content`, unless something of that name exists already
// (a link included): then nothing is written and the answer is `name_taken`.
enum class Created { written, name_taken };
Result<Created> write_new_private_file(const std::filesystem::path& path, std::string_view content);

// The log size limit from SVC_HUD_LOG_MAX_BYTES: an optional '+' and decimal digits that fit in 64
// bits and are not zero; anything else (null included) gives the default of 8 MiB.
inline constexpr std::uint64_t kDefaultLogMaxBytes = 8'388'608;
std::uint64_t log_max_bytes(const char* text);

// Moves `path` to "<path>.1" when it is larger than `limit` bytes. Returns whether it did.
bool rotate_if_larger(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace private_files
