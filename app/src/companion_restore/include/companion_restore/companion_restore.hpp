#pragma once
// The restore list: labels of the companion windows that `hide_all_windows` hid, which the HUD's
// restore (reopen, second launch) shows again. Any thread.

#include <string>
#include <vector>

namespace companion_restore {
// Labels of the companion windows that `hide_all_windows` hid, for `show_hud_and_companions`.
void remember(std::vector<std::string> labels);
std::vector<std::string> take();
}  // namespace companion_restore
