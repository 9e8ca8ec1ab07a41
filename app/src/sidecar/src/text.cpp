/*
 * Reads environment variables as UTF-8 text and cuts text into words at Unicode white space,
 * decoding one code point at a time.
 */
#include "sidecar/text.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/utf8.hpp"

namespace sidecar {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !base::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0, n = 0; i < text.size(); i += n) {
    const auto c = base::decode_utf8_at(text, i, n);
    // A byte that does not decode counts as one step and stays in the word, so the loop moves on.
    if (!c) n = 1;
    if (c && base::is_white_space(*c)) {
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word.append(text.substr(i, n));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace sidecar
