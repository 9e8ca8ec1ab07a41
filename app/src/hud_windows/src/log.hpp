#pragma once
// One diagnostic line on standard error (hud.log once the log sink has redirected it).
#include "base/log_line.hpp"

namespace hud_windows::detail {
using base::log_line;
}  // namespace hud_windows::detail
