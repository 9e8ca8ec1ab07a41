#include "base/log_line.hpp"

#include <string>

namespace base {

void log_line(std::string_view line, std::FILE* to) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text += '\n';
  // One call under the stream's lock; on an unbuffered stream, one write of the whole line.
  std::fwrite(text.data(), 1, text.size(), to);
}

}  // namespace base
