#pragma once
// The HUD's two companion windows. The transcript panel (`transcript`, transcript.html) sits
// beside the HUD and shows the live transcript the HUD relays to it; the pill (`layer-toggle`,
// layer-toggle.html) is a small always-clickable button that exists while click-through is on, so
// a person can always get their clicks back. Both follow every move and resize of the HUD.

#include <expected>
#include <string>

#include "shell/app.hpp"

namespace hud_windows {

using Reply = std::expected<shell::Json, std::string>;

// `set_transcript_window` {show}: creates the panel on first use (capture-excluded, promoted to a
// panel), shows and places it; show false hides it. Answers null. Runs off the main thread.
Reply set_transcript_window(const shell::AppHandlePtr& app, bool show);

// Place the panel (left of the HUD, or right of it near the monitor's left edge) and the pill
// (right of the HUD, bottom edges aligned). Failures are logged, never returned.
void position_transcript_window(const shell::AppHandlePtr& app);
void position_layer_toggle(const shell::AppHandlePtr& app);

// Creates (capture-excluded) or shows the pill and places it; a failure is logged.
void open_layer_toggle(const shell::AppHandlePtr& app);
// Closes the pill after the current main-loop task: the pill's own page may be the caller.
void close_layer_toggle(const shell::AppHandlePtr& app);

// Reopen and second launch: the HUD (shown, un-minimized, focused) and the companions that
// `hide_all_windows` hid, then the panel's placement.
void show_hud_and_companions(const shell::AppHandlePtr& app);

}  // namespace hud_windows
