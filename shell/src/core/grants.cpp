/*
 * Grants are folded into a map from command name to window patterns, and a call is allowed when
 * one pattern under its exact command name matches the window label. The glob matcher also serves
 * the URL opener's scope check.
 */
#include "shell/grants.hpp"

namespace shell {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point for the last "*": linear for the patterns we carry.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // After a mismatch the last "*" takes one more character and matching resumes behind it:
      // "a*bc" on "abbc" fails at the second "b", restarts there with mark at 2, and matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_plugin_command(std::string_view command) { return command.starts_with("plugin:"); }

GrantTable::GrantTable(const std::vector<Grant>& grants) {
  for (const auto& g : grants) {
    // Repeated grants for one command add up instead of replacing each other.
    auto& windows = m_windows[g.command];
    windows.insert(windows.end(), g.windows.begin(), g.windows.end());
  }
}

bool GrantTable::allows(std::string_view command, std::string_view window_label) const {
  auto it = m_windows.find(std::string(command));
  if (it == m_windows.end()) return false;
  for (const auto& pattern : it->second)
    if (glob_match(pattern, window_label)) return true;
  return false;
}

}  // namespace shell
