#pragma once
// Small text helpers shared by both supervisors.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_line.hpp"

namespace sidecar {

// One line on standard error, written with a single call so lines of different threads never mix.
using base::log_line;

// A variable of the app's environment when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Splits on runs of white space (ASCII and the Unicode spaces); no quoting.
std::vector<std::string> split_whitespace(std::string_view text);

}  // namespace sidecar
