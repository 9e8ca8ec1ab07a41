#include "boot_maintenance/boot_maintenance.hpp"

#include <mutex>
#include <system_error>

namespace boot_maintenance {
namespace {
std::mutex g_mutex;
std::optional<std::optional<std::filesystem::path>> g_last;
}  // namespace

std::optional<std::filesystem::path> bundle_path_for(const std::filesystem::path& exe) {
  auto path = exe;
  for (int i = 0; i < 3; ++i) {
    if (!path.has_relative_path()) return std::nullopt;  // ran out of components
    path = path.parent_path();
  }
  if (path.extension() != ".app") return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> running_bundle_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return bundle_path_for(exe);
}

void spawn(std::optional<std::filesystem::path> bundle) {
  // Linux keeps no launch-services database to clean; the request is recorded for logs and tests.
  std::lock_guard lock(g_mutex);
  g_last = std::move(bundle);
}

std::optional<std::optional<std::filesystem::path>> last_spawned() {
  std::lock_guard lock(g_mutex);
  return g_last;
}

}  // namespace boot_maintenance
