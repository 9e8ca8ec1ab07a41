/*
 * Keeps one process-wide list of labels behind a mutex: remember replaces the whole list, and take
 * hands it over, leaving it empty.
 */
#include "companion_restore/companion_restore.hpp"

#include <mutex>
#include <utility>

namespace companion_restore {
namespace {
std::mutex g_mutex;
std::vector<std::string> g_labels;
}  // namespace

void remember(std::vector<std::string> labels) {
  std::lock_guard lock(g_mutex);
  g_labels = std::move(labels);
}

std::vector<std::string> take() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_labels, {});
}

}  // namespace companion_restore
