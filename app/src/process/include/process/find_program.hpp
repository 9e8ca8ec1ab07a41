#pragma once
// Finds the file a program name runs, as a shell's PATH search does.
#include <expected>
#include <filesystem>
#include <string_view>

namespace process {

// Where `name` runs from: the name itself when it holds a "/", else the first executable regular
// file of that name in `search_path` (a PATH-style list). Relative entries, the empty one
// included, are skipped: what they find would depend on the working folder. The error is an errno
// value: ENOENT, or EACCES when only files without execute permission bear the name.
std::expected<std::filesystem::path, int> find_program(std::string_view name, std::string_view search_path);

// The same on the app's PATH ("/bin:/usr/bin" when it has none).
std::expected<std::filesystem::path, int> find_program(std::string_view name);

}  // namespace process
