#include "sidecar/text.hpp"

#include <cstdio>
#include <cstdlib>

#include "sidecar/log_forward.hpp"
#include "unicode_text/unicode_text.hpp"

namespace sidecar {

void log_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

namespace {
// Length of the white-space character at `i` (0 when there is none): ASCII white space, NEL,
// NBSP and the spaces of U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto rest = s.substr(i);
  if (rest.starts_with("\xC2\x85") || rest.starts_with("\xC2\xA0")) return 2;
  if (rest.starts_with("\xE1\x9A\x80") || rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9") ||
      rest.starts_with("\xE2\x80\xAF") || rest.starts_with("\xE2\x81\x9F") || rest.starts_with("\xE3\x80\x80"))
    return 3;
  if (rest.size() >= 3 && rest.starts_with("\xE2\x80") && static_cast<unsigned char>(rest[2]) <= 0x8A) return 3;
  return 0;
}
}  // namespace

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    if (auto n = space_at(text, i)) {
      if (!word.empty()) words.push_back(std::exchange(word, {}));
      i += n;
    } else {
      word.push_back(text[i++]);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string quoted(std::string_view text) { return unicode_text::debug_quoted(text); }

std::string quoted_list(const std::vector<std::string>& items) { return unicode_text::debug_list(items); }

}  // namespace sidecar
