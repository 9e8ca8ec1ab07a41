/*
 * Turns the process environment into name/value pairs and merges two such lists into "NAME=value"
 * strings.
 */
#include "process/env.hpp"

#include <unordered_map>

extern char** environ;

namespace process {

EnvList current_environment() {
  EnvList out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=' alone, so "A=b=c" gives "A" and "b=c".
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

// A repeated name keeps its first position but takes the last value: {A=1, B=2} overlaid with
// {A=3, C=4} gives A=3, B=2, C=4.
std::vector<std::string> overlay_environment(const EnvList& base, const EnvList& overlay) {
  EnvList merged;
  std::unordered_map<std::string, std::size_t> index;
  auto put = [&](const EnvEntry& entry) {
    auto [it, fresh] = index.emplace(entry.first, merged.size());
    if (fresh)
      merged.push_back(entry);
    else
      merged[it->second].second = entry.second;
  };
  for (auto& e : base) put(e);
  for (auto& e : overlay) put(e);
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

}  // namespace process
