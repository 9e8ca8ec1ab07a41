#include "hud_windows/hud.hpp"

#include <charconv>

#include "hud_windows/companions.hpp"
#include "log.hpp"
#include "window_geometry/window_geometry.hpp"

namespace hud_windows {
namespace {

using detail::log_line;

// Style-mask bits: resizable 3, non-activating panel 7, full-size content view 15.
constexpr unsigned kHudStyleMask = 0x8088;
constexpr unsigned kCompanionStyleMask = 0x8080;
constexpr int kScreenSaverLevel = 1000;
// Join all spaces, stationary, ignores window cycling, full-screen auxiliary.
constexpr unsigned kPanelBehavior = 0x151;

// Shortest round-trip decimal form, "640" rather than "640.0".
std::string number(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return ec == std::errc{} ? std::string(buf, end) : std::to_string(value);
}

std::string hex(unsigned value) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, 16);
  return ec == std::errc{} ? std::string(buf, end) : "?";
}

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

shell::PanelRecipe hud_panel_recipe() {
  return {kHudStyleMask, kScreenSaverLevel, kPanelBehavior, true, false, false, true, true};
}

shell::PanelRecipe companion_panel_recipe() {
  return {kCompanionStyleMask, kScreenSaverLevel, kPanelBehavior, true, true, false, true, false};
}

void protect_hud_content(shell::Window& hud) {
  if (auto done = hud.set_content_protected(true); !done) log_line("set_content_protected failed: " + done.error());
}

void size_hud(shell::Window& hud) {
  auto monitor = hud.current_monitor();
  if (!monitor || !*monitor) return;  // keeps its configured size
  const auto& m = **monitor;
  auto size = window_geometry::hud_size(m);
  if (auto done = hud.set_size(size); !done) {
    log_line("[hud] set_size failed: " + done.error());
    return;
  }
  log_line("[hud] sized to " + number(size.width) + "x" + number(size.height) + " logical (screen " +
           number(m.size.width / m.scale_factor) + "x" + number(m.size.height / m.scale_factor) + ", scale " +
           number(m.scale_factor) + ")");
}

void register_hud_window_events(const shell::AppHandlePtr& app, shell::Window& hud) {
  // The listener lives in the window, which the app owns: holding the app weakly avoids a cycle.
  std::weak_ptr<shell::AppHandle> weak = app;
  hud.on_window_event([weak](shell::WindowEventKind) {
    if (auto strong = weak.lock()) {
      position_layer_toggle(strong);
      position_transcript_window(strong);
    }
  });
}

void promote_hud_to_panel(shell::Window& hud) {
  if (auto done = hud.promote_to_panel(hud_panel_recipe()); !done) {
    log_line("[hud-fullscreen] ns_window() failed: " + done.error() + " — HUD will not overlay fullscreen apps");
    return;
  }
  auto state = hud.panel_state();
  if (!state) {
    log_line("[hud-fullscreen] ns_window() failed: " + state.error() + " — HUD will not overlay fullscreen apps");
    return;
  }
  const auto& r = state->recipe;
  log_line("[hud-fullscreen] promoted-to-panel=" + flag(state->is_panel) + " level=" + std::to_string(r.level) +
           " behavior=0x" + hex(r.collection_behavior) + " styleMask=0x" + hex(r.style_mask) +
           " hidesOnDeactivate=" + flag(r.hides_on_deactivate) + " sharingType=" + std::to_string(state->sharing_type) +
           " (0=none//stealth-ok)");
  // A promotion that loses the exclusion request is undone at once. The sharing type itself stays 1
  // on X11, which keeps no window out of capture: that is said once, plainly.
  if (!hud.content_protected()) {
    log_line("[hud-fullscreen] sharingType was RESET by promotion — re-applying");
    (void)hud.set_content_protected(true);
    auto again = hud.panel_state();
    log_line("[hud-fullscreen] sharingType after re-apply=" + (again ? std::to_string(again->sharing_type) : "?"));
  }
  if (auto now = hud.panel_state(); now && now->sharing_type != 0)
    log_line(
        "[stealth] hud: capture exclusion recorded, but X11 cannot hide a window from screen capture "
        "(sharingType=" +
        std::to_string(now->sharing_type) + "); a compositor rule on window class \"Sonavox\" can (see README)");
}

void promote_companion_to_panel(shell::Window& companion) {
  if (auto done = companion.promote_to_panel(companion_panel_recipe()); !done) {
    log_line("[transcript-window] ns_window() failed: " + done.error() + " — panel will render BENEATH the HUD");
    return;
  }
  auto state = companion.panel_state();
  log_line("[transcript-window] promoted-to-panel=" + flag(state && state->is_panel) +
           " level=" + std::to_string(state ? state->recipe.level : 0));
}

void apply_final_hud_settings(const shell::AppHandlePtr& app, shell::Window& hud) {
  (void)hud.set_visible_on_all_workspaces(true);
  // Accessory: no Dock icon and no app-switcher entry; on Linux the HUD stays off the taskbar and
  // the pager (see toggle_dock_icon).
  (void)app->set_activation_policy(shell::ActivationPolicy::accessory);
  (void)hud.set_skip_taskbar(true);
  (void)hud.set_title_bar_style(shell::TitleBarStyle::overlay);
}

Reply set_capturable(const shell::AppHandlePtr& app, bool capturable) {
  auto hud = app->get_window("hud");
  if (!hud) return std::unexpected(std::string("no hud window"));
  if (auto done = hud->set_content_protected(!capturable); !done)
    return std::unexpected("set_content_protected: " + done.error());
  for (const char* label : {"transcript", "layer-toggle"}) {
    auto companion = app->get_window(label);
    if (!companion) continue;
    if (auto done = companion->set_content_protected(!capturable); !done)
      log_line(std::string("[stealth] ") + label + ": set_content_protected(" + flag(!capturable) +
               ") FAILED: " + done.error());
  }
  if (capturable) return true;
  // The answer is whether capture can still see the HUD: a request for stealth that this desktop
  // does not carry out must not read as success (an unanswered query counts as not carried out).
  if (auto excluded = hud->capture_excluded(); excluded && *excluded) return false;
  log_line(
      "[stealth] hud: capture exclusion requested, but this desktop keeps no window out of screen capture: "
      "the HUD stays visible to screen sharing");
  return true;
}

}  // namespace hud_windows
