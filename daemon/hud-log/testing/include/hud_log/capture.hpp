#pragma once
// Test support: a log sink that keeps every line, for tests that check what the daemon logged.
// Install with hud_log::set_sink(&hud_log::testing::capture_log); clear with clear_log().

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hud_log::testing {

inline std::mutex g_log_m;
inline std::vector<std::string> g_log;

inline void capture_log(std::string_view line) {
  std::lock_guard lk(g_log_m);
  g_log.emplace_back(line);
}

inline void clear_log() {
  std::lock_guard lk(g_log_m);
  g_log.clear();
}

// How many captured lines contain `piece`.
inline int log_count(std::string_view piece) {
  std::lock_guard lk(g_log_m);
  int n = 0;
  for (const auto& l : g_log) n += l.find(piece) != std::string::npos;
  return n;
}

}  // namespace hud_log::testing
