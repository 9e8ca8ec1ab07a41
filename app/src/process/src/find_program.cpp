/*
 * Resolves a program name to a path by walking a colon-separated folder list, answering an errno
 * value when nothing fits.
 */
#include "process/find_program.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace process {

std::expected<std::filesystem::path, int> find_program(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::unexpected(ENOENT);
  // Returned without a check, so a missing file shows only when the path is used.
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  int err = ENOENT;
  for (std::string_view rest = search_path; !rest.empty();) {
    auto end = rest.find(':');
    std::filesystem::path dir(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Skips empty and relative entries, which would depend on the working folder.
    if (!dir.is_absolute()) continue;
    auto candidate = dir / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The search goes on, but if no later folder matches, the caller learns that a file was found
    // and could not be executed.
    err = EACCES;
  }
  return std::unexpected(err);
}

std::expected<std::filesystem::path, int> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  return find_program(name, path ? path : "/bin:/usr/bin");
}

}  // namespace process
