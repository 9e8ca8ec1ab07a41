#pragma once
// One diagnostic line on standard error (hud.log once the log sink has redirected it).
#include <cstdio>
#include <string>

namespace hud_windows::detail {
inline void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }
}  // namespace hud_windows::detail
