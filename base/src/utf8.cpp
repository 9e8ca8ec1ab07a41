/*
 * Decodes and checks UTF-8, trims white space and reads whole text files. decode_utf8_at() holds
 * the rules for a valid sequence, and the other functions walk a string by the length it reports.
 * That length is set only on success, so a caller must choose its own step after a failure.
 */
#include "base/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

// Requires i < s.size(), as the first byte is read unchecked.
std::optional<char32_t> decode_utf8_at(std::string_view s, std::size_t i, std::size_t& length) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    length = 1;
    return c;
  }
  std::size_t extra;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1Fu;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0Fu;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07u;
  } else {
    return std::nullopt;
  }
  if (i + extra >= s.size()) return std::nullopt;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (cc & 0x3Fu);
  }
  static constexpr char32_t kShortest[] = {0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past the Unicode range. The bytes C0 80 decode
  // to 0, which is below the 0x80 that two bytes must reach.
  if (cp < kShortest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  length = extra + 1;
  return cp;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0, n = 0; i < s.size(); i += n)
    if (!decode_utf8_at(s, i, n)) return false;
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0, n = 0; i < s.size(); i += n) {
    if (decode_utf8_at(s, i, n)) {
      out.append(s.substr(i, n));
    } else {
      out += "\xEF\xBF\xBD";
      // Skip a single byte, so decoding resumes at the next one; a cut-off E2 82 at the end gives
      // two replacement characters.
      n = 1;
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = 0;
    const auto cp = decode_utf8_at(s, begin, n);
    if (!cp || !is_white_space(*cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // The start of the last sequence: back over continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = 0;
    const auto cp = decode_utf8_at(s, start, n);
    // The sequence must end exactly at end; otherwise stray continuation bytes follow it and
    // trimming stops.
    if (!cp || start + n != end || !is_white_space(*cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may change errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace base
