/*
 * Handlers for the page's requests that touch the HUD as a whole: click-through, cursor,
 * placement, taskbar entry and hiding. Where a handler needs a window it looks it up by label in
 * the app on each call, so no window handle is kept between calls. A shell failure becomes the
 * error text of the Reply, and a null Json stands for success with nothing to report.
 * Click-through works together with the pill in companions.cpp, and hiding leaves its list of
 * labels with companion_restore for the next reopen.
 */
#include "hud_windows/commands.hpp"

#include "companion_restore/companion_restore.hpp"
#include "hud_windows/companions.hpp"
#include "log.hpp"
#include "window_geometry/window_geometry.hpp"

namespace hud_windows {
namespace {

using detail::log_line;

std::shared_ptr<shell::Window> hud_of(const shell::AppHandlePtr& app) { return app->get_window("hud"); }

}  // namespace

Reply set_click_through(const shell::AppHandlePtr& app, bool enabled) {
  auto hud = hud_of(app);
  if (!hud) return std::unexpected(std::string("no hud window"));
  if (auto done = hud->set_ignore_cursor_events(enabled); !done)
    return std::unexpected("set_ignore_cursor_events: " + done.error());
  // While the HUD passes clicks through, the pill is the one way back that needs no hover.
  if (enabled) open_layer_toggle(app);
  // Only "enabled" carries information; "before" and "after" are fixed nulls in the answer.
  return shell::Json{{"after", nullptr}, {"before", nullptr}, {"enabled", enabled}};
}

Reply disable_click_through(const shell::AppHandlePtr& app) {
  auto hud = hud_of(app);
  if (!hud) return std::unexpected(std::string("no hud window"));
  // This comes first: if the HUD cannot take clicks again, the early return leaves the pill open,
  // so the user still has a button to try.
  if (auto done = hud->set_ignore_cursor_events(false); !done)
    return std::unexpected("set_ignore_cursor_events: " + done.error());
  close_layer_toggle(app);
  // Without it the page's poll would turn pass-through on again at its next tick.
  (void)app->emit("click-through-disabled", nullptr);
  return nullptr;
}

Reply cursor_position(const shell::AppHandlePtr& app) {
  auto at = app->cursor_position();
  if (!at) return std::unexpected("cursor_position: " + at.error());
  return shell::Json::array({at->x, at->y});
}

Reply align_hud_to_eyeline(const shell::AppHandlePtr& app, const std::string& window_label) {
  auto primary = app->primary_monitor();
  if (!primary) return std::unexpected(primary.error());
  // Two separate failures: the outer result means the query itself failed, while an empty optional
  // inside it means the desktop reports no primary monitor.
  if (!*primary) return std::unexpected(std::string("no primary monitor"));
  auto window = app->get_window(window_label);
  if (!window) return std::unexpected("window '" + window_label + "' is closed");
  auto size = window->outer_size();
  if (!size) return std::unexpected(size.error());
  auto at = window_geometry::eyeline_position(**primary, size->width);
  if (auto moved = window->set_position(shell::LogicalPosition{double(at.x), double(at.y)}); !moved)
    return std::unexpected(moved.error());
  // These are the logical coordinates that were requested, not a position read back from the
  // window.
  return shell::Json::array({at.x, at.y});
}

Reply toggle_dock_icon(const shell::AppHandlePtr& app, bool show) {
  auto hud = hud_of(app);
  if (!hud) return std::unexpected(std::string("no hud window"));
  auto policy = show ? shell::ActivationPolicy::regular : shell::ActivationPolicy::accessory;
  if (auto done = app->set_activation_policy(policy); !done) return std::unexpected(done.error());
  // Linux has no Dock: what a Dock icon gives (a place to find the app and switch to it) is the
  // HUD's own entry in the taskbar and the window switcher.
  if (auto done = hud->set_skip_taskbar(!show); !done) return std::unexpected(done.error());
  log_line(std::string("[hud] dock icon → ") + (show ? "visible" : "hidden") + " (Linux: the HUD is " +
           (show ? "listed in" : "kept out of") + " the taskbar and the window switcher)");
  return nullptr;
}

Reply hide_all_windows(const shell::AppHandlePtr& app) {
  std::vector<std::string> hidden;
  for (const char* label : {"transcript", "layer-toggle"}) {
    auto companion = app->get_window(label);
    if (!companion) continue;
    auto visible = companion->is_visible();
    // A companion that is already hidden, or whose visibility cannot be read, is left off the
    // list, so reopening does not bring up a panel the user had closed beforehand.
    if (!visible || !*visible) continue;
    hidden.emplace_back(label);
    (void)companion->hide();
  }
  // This runs before the HUD lookup, so the companions just hidden are recorded even when the HUD
  // is missing and the call ends in an error.
  companion_restore::remember(std::move(hidden));
  auto hud = hud_of(app);
  if (!hud) return std::unexpected(std::string("hud window missing"));
  if (auto done = hud->hide(); !done) return std::unexpected(done.error());
  return nullptr;
}

}  // namespace hud_windows
