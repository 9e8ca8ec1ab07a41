#pragma once
// Writing to a raw descriptor without stdio: the log and trace paths must reach the file even when
// stdio buffers are redirected or the process is about to end.

#include <cerrno>
#include <string>
#include <string_view>

#include <unistd.h>

namespace fd_io {

// Writes every byte, retrying short and interrupted writes; false when the descriptor refuses.
inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A diagnostic line often carries text from outside (a server's error body, a link): its line
// breaks and NULs are written as escapes, so it can neither end its own line early nor forge the
// next one.
inline std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (const char ch : text) {
    switch (ch) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default: out += ch;
    }
  }
  return out;
}

// One diagnostic line in a single write, so lines of concurrent writers never interleave.
inline bool write_line(int fd, std::string_view line) {
  auto out = one_line(line);
  out += '\n';
  return write_all(fd, out);
}

}  // namespace fd_io
