#include "window_services/window_services.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "companion_restore/companion_restore.hpp"

namespace window_services {
namespace {

std::mutex g_record_mutex;
Record g_record;

template <class F> void update_record(F&& change) {
  std::lock_guard lock(g_record_mutex);
  change(g_record);
}

// Shortest plain decimal form, "640" rather than "640.0": matches how sizes read in the other logs.
std::string number(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return ec == std::errc{} ? std::string(buf, end) : std::to_string(value);
}

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The panel recipe's values, as the recording layer keeps them for the HUD.
constexpr int kPanelLevel = 1000;
constexpr unsigned kCollectionBehavior = 0x151;
constexpr unsigned kHudStyleMask = 0x8088;

std::string hex(unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", value);
  return buf;
}

}  // namespace

Record recorded() {
  std::lock_guard lock(g_record_mutex);
  return g_record;
}

shell::LogicalSize hud_size(const shell::Monitor& monitor) {
  double w = monitor.size.width / monitor.scale_factor;
  double h = monitor.size.height / monitor.scale_factor;
  double height = h * 0.68;
  if (height < 420) height = 420;
  if (height > 820) height = 820;
  return {std::min(w * 0.92, 640.0), height};
}

void protect_hud_content(shell::Window& hud) {
  if (auto done = hud.set_content_protected(true); !done)
    log_line("[stealth] hud: set_content_protected(true) FAILED: " + done.error());
}

void size_hud(shell::Window& hud) {
  auto monitor = hud.current_monitor();
  if (!monitor || !*monitor) return;  // keeps its configured size
  const auto& m = **monitor;
  auto size = hud_size(m);
  if (auto done = hud.set_size(size); !done) {
    log_line("[hud] set_size failed: " + done.error());
    return;
  }
  log_line("[hud] sized to " + number(size.width) + "x" + number(size.height) + " logical (screen " +
           number(m.size.width / m.scale_factor) + "x" + number(m.size.height / m.scale_factor) + ", scale " +
           number(m.scale_factor) + ")");
}

void register_hud_window_events(const shell::AppHandlePtr&, shell::Window&) {
  // The shell reports no move/resize events yet; the companions are placed when they are shown.
  update_record([](Record& r) { r.hud_window_events_registered = true; });
}

void promote_hud_to_panel(shell::Window& hud) {
  // X11's nearest equivalent of a floating panel above full-screen windows is keep-above.
  if (auto done = hud.set_always_on_top(true); !done) {
    log_line("[hud-fullscreen] ns_window() failed: " + done.error() + " — HUD will not overlay fullscreen apps");
    return;
  }
  update_record([](Record& r) { r.hud_promoted_to_panel = true; });
  auto sharing = [&] { return hud.content_protected() ? 0 : 1; };
  log_line("[hud-fullscreen] promoted-to-panel=true level=" + std::to_string(kPanelLevel) + " behavior=0x" +
           hex(kCollectionBehavior) + " styleMask=0x" + hex(kHudStyleMask) +
           " hidesOnDeactivate=false sharingType=" + std::to_string(sharing()) + " (0=none//stealth-ok)");
  if (sharing() != 0) {
    log_line("[hud-fullscreen] sharingType was RESET by promotion — re-applying");
    (void)hud.set_content_protected(true);
    log_line("[hud-fullscreen] sharingType after re-apply=" + std::to_string(sharing()));
  }
}

void apply_final_hud_settings(shell::Window& hud) {
  (void)hud.set_visible_on_all_workspaces(true);
  // Accessory: no Dock icon and no app-switcher entry; on X11, stay out of the task bar.
  update_record([](Record& r) { r.activation_policy = "accessory"; });
  (void)hud.set_skip_taskbar(true);
  update_record([](Record& r) { r.hud_titlebar_overlay = true; });
}

void show_hud_and_companions(const shell::AppHandlePtr& app) {
  if (auto hud = app->get_window("hud")) {
    (void)hud->show();
    (void)hud->set_focus();
  }
  for (const auto& label : companion_restore::take())
    if (auto window = app->get_window(label)) (void)window->show();
}

void set_desktop_restore_impl(const shell::AppHandlePtr&, bool show) {
  update_record([show](Record& r) { r.desktop_restore = show; });
}

}  // namespace window_services
