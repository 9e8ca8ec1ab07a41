#pragma once
// Boot-trace steps as the tests see them: the "[trace] " lines written to stderr, reduced to
// "phase|detail" (elapsed field and padding dropped).

#include <string>
#include <vector>

#include "test_support/child.hpp"
#include "test_support/temp_dir.hpp"

namespace sonavox_lib_test {

inline std::vector<std::string> trace_steps(const std::string& captured) {
  std::vector<std::string> steps;
  for (const auto& line : test_support::lines_of(captured)) {
    if (!line.starts_with("[trace] ")) continue;
    auto at = line.find("ms  ");
    if (at == std::string::npos) continue;
    auto rest = line.substr(at + 4);
    // The phase is padded to 14 characters; a longer one is followed directly by its one blank.
    auto blank = rest.find(' ');
    auto phase_end = blank == std::string::npos ? rest.size() : blank;
    auto detail_at = std::max<std::size_t>(phase_end, 14) + 1;
    steps.push_back(rest.substr(0, phase_end) + "|" + (detail_at <= rest.size() ? rest.substr(detail_at) : ""));
  }
  return steps;
}

}  // namespace sonavox_lib_test
