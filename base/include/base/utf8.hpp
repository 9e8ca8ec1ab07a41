#pragma once
// The one UTF-8 rule of the programs: a sequence is valid only in its shortest form, never encodes
// a surrogate (U+D800-U+DFFF) and never goes past U+10FFFF. Text from files, the environment,
// device names and pipes is checked or decoded with these functions alone.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

// Decodes the scalar value whose sequence starts at s[i]; nothing for a malformed, truncated,
// overlong or surrogate sequence. `length` receives the sequence's byte count on success.
std::optional<char32_t> decode_utf8_at(std::string_view s, std::size_t i, std::size_t& length);

bool valid_utf8(std::string_view s);

// For places that must hold valid UTF-8 (paths answered to the page, frames re-emitted as events,
// decoded asset paths): each byte that does not start a valid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view s);

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Without leading and trailing Unicode white space. Bytes that do not decode are kept as they are.
std::string_view trim_white_space(std::string_view s);

// Reads a whole file as UTF-8 text. Errors: the system's error text (a folder, a missing file, no
// permission), or "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace base
