#pragma once
// A log line to standard error in one write. Every thread's standard error goes to the same log
// file, and a line written in pieces (`std::cerr << a << b`, each piece a write of its own) can
// have another thread's line land in its middle.

#include <cstdio>
#include <string_view>

namespace base {

void log_line(std::string_view line, std::FILE* to = stderr);

}  // namespace base
