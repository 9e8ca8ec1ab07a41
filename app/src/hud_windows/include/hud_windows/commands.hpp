#pragma once
// Small window commands of the HUD's page and of the pill: click-through, the global cursor
// position for the page's hover test, the snap under the camera, the Dock preference and hiding
// every window at once. Each answers a JSON value or an error text.

#include <expected>
#include <string>

#include "shell/app.hpp"

namespace hud_windows {

using Reply = std::expected<shell::Json, std::string>;

// `set_click_through` {enabled}: the HUD lets every click through (an empty input shape) or takes
// them again. Turning it on also opens the pill. Answers {after: null, before: null, enabled}.
// Errors: "no hud window", "set_ignore_cursor_events: …".
Reply set_click_through(const shell::AppHandlePtr& app, bool enabled);

// `disable_click_through` (the pill's command): the HUD takes clicks again, the pill closes and
// `click-through-disabled` reaches every window, so the page stops its hover poll. Answers null.
Reply disable_click_through(const shell::AppHandlePtr& app);

// `cursor_position`: [x, y], physical pixels of the global pointer. Error: "cursor_position: …".
Reply cursor_position(const shell::AppHandlePtr& app);

// `align_hud_to_eyeline`: moves the calling window just under a camera at the top centre of the
// primary monitor and answers the logical position [x, y] it moved to. Errors: "no primary
// monitor", the shell's error text.
Reply align_hud_to_eyeline(const shell::AppHandlePtr& app, const std::string& window_label);

// `toggle_dock_icon` {show}: the activation policy (regular with an icon, accessory without). Linux
// has no Dock: the policy is recorded and the HUD is listed in the taskbar and the window switcher
// (show) or kept out of them. Answers null. Errors: "no hud window", the shell's error text.
Reply toggle_dock_icon(const shell::AppHandlePtr& app, bool show);

// `hide_all_windows`: hides the visible companions (remembered for the next restore), then the HUD.
// Errors: "hud window missing", the shell's error text.
Reply hide_all_windows(const shell::AppHandlePtr& app);

}  // namespace hud_windows
