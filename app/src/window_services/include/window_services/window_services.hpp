#pragma once
// The HUD window steps that setup and the reopen / second-launch handling call.
//
// Linux has no floating panels, capture exclusion, activation policy or title-bar styles: those
// requests are kept in a process-wide record (`recorded()`), with the nearest X11 hint applied
// where one exists (keep-above for the panel, skip-taskbar for "no Dock icon"). Call from the main
// thread (setup, run events); the record itself may be read from any thread.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace window_services {

// What was asked of the platform that Linux cannot carry out itself.
struct Record {
  bool hud_promoted_to_panel = false;
  bool hud_titlebar_overlay = false;
  std::string activation_policy;          // "" until set; "accessory" after setup
  std::optional<bool> desktop_restore;    // last `set_desktop_restore_impl` argument
  bool hud_window_events_registered = false;
};
Record recorded();

// HUD size in logical pixels for a monitor: height 68 % of the logical screen height clamped to
// [420, 820], width the smaller of 92 % of the logical width and 640.
shell::LogicalSize hud_size(const shell::Monitor& monitor);

// Setup steps, on the HUD window.
void protect_hud_content(shell::Window& hud);                       // "content protection"
void size_hud(shell::Window& hud);                                  // "sizing window"
void register_hud_window_events(const shell::AppHandlePtr& app, shell::Window& hud);
void promote_hud_to_panel(shell::Window& hud);
// Visible on all workspaces, activation policy accessory, title-bar overlay; failures ignored.
void apply_final_hud_settings(shell::Window& hud);

// Shows the HUD (then focuses it) and the companions that `hide_all_windows` remembered.
void show_hud_and_companions(const shell::AppHandlePtr& app);

// The desktop restore link. Linux has no app bundle to link to: the request is recorded only.
void set_desktop_restore_impl(const shell::AppHandlePtr& app, bool show);

}  // namespace window_services
