#pragma once
// The HUD window: capture exclusion, sizing from its monitor, the window-event handler that keeps
// the companions glued to it, promotion to a floating panel, the final window settings of setup,
// and the command `set_capturable`.
//
// Linux has no floating panels and no capture exclusion: the shell records both (and applies the
// nearest X11 hints, see shell::PanelRecipe), and the log lines and `set_capturable`'s answer say
// what X11 really does.

#include <expected>
#include <string>

#include "shell/app.hpp"

namespace hud_windows {

using Reply = std::expected<shell::Json, std::string>;

// The panel settings of the HUD (resizable, movable, becomes key on a click) and of the transcript
// panel (fixed size, becomes key only if needed).
shell::PanelRecipe hud_panel_recipe();
shell::PanelRecipe companion_panel_recipe();

// Setup steps, on the HUD window, main thread.
void protect_hud_content(shell::Window& hud);
void size_hud(shell::Window& hud);
// On every move or resize of the HUD: the pill, then the transcript panel follow it.
void register_hud_window_events(const shell::AppHandlePtr& app, shell::Window& hud);
void promote_hud_to_panel(shell::Window& hud);
// Visible on all workspaces, activation policy accessory (the HUD stays off the taskbar), title-bar
// style overlay; failures are ignored.
void apply_final_hud_settings(const shell::AppHandlePtr& app, shell::Window& hud);

// The transcript panel's promotion; main thread.
void promote_companion_to_panel(shell::Window& companion);

// `set_capturable` {capturable}: capture exclusion off (true) or on (false) for the HUD and the
// companions that exist; answers whether screen capture can see the HUD afterwards: `capturable`
// where the desktop honours exclusion, always true on one that does not (X11). Errors: "no hud
// window", "set_content_protected: …".
Reply set_capturable(const shell::AppHandlePtr& app, bool capturable);

}  // namespace hud_windows
