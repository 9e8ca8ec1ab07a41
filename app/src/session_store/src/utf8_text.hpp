#pragma once
#include <string>
#include <string_view>

#include "unicode_text/unicode_text.hpp"

namespace session_store::detail {

// Paths answered to the page are text: each byte that does not start a valid UTF-8 sequence
// becomes U+FFFD.
inline std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0, n = 0; i < s.size(); i += n) {
    if (unicode_text::decode_at(s, i, n)) {
      out.append(s.substr(i, n));
    } else {
      out += "\xEF\xBF\xBD";
      n = 1;
    }
  }
  return out;
}

}  // namespace session_store::detail
