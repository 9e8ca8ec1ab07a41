#pragma once
// How logs show a text argument: in double quotes, with quotes, backslashes and control characters
// escaped ("\n", "\0", "\u{1b}"), so a value's edges and odd bytes stay visible.

#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string debug_quoted(std::string_view text);

// A list of texts as `["a", "b"]`, each quoted as above.
std::string debug_list(const std::vector<std::string>& items);

}  // namespace base
