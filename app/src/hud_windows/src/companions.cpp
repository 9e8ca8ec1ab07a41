/*
 * Creates, places, shows and closes the HUD's two companion windows. A placement reads the HUD's
 * outer rectangle and scale, hands them with the companion's monitor to window_geometry, and
 * applies the result in physical pixels. It starts from the opening functions here, from the HUD's
 * window events, and for the transcript from a delayed background thread. The windows themselves
 * live in the app under their labels, so each function looks them up afresh and copes with one
 * that is gone.
 */
#include "hud_windows/companions.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "companion_restore/companion_restore.hpp"
#include "hud_windows/hud.hpp"
#include "log.hpp"
#include "window_geometry/window_geometry.hpp"

namespace hud_windows {
namespace {

using detail::log_line;
using namespace std::chrono_literals;
using window_geometry::Rect;

// Content protection is not set here, unlike in the pill's configuration: set_transcript_window
// applies it in a call of its own, so that a failure can be seen and the window closed before it
// is shown.
shell::WindowConfig transcript_config() {
  shell::WindowConfig c;
  c.label = "transcript";
  c.url = "transcript.html";
  c.width = 380;
  c.height = 420;
  c.decorations = false;
  c.shadow = false;
  c.resizable = false;
  c.maximizable = false;
  c.transparent = true;
  c.focus = false;
  // Shown once it is excluded from capture and carries its panel hints.
  c.visible = false;
  return c;
}

shell::WindowConfig layer_toggle_config() {
  shell::WindowConfig c;
  c.label = "layer-toggle";
  c.url = "layer-toggle.html";
  c.width = 104;
  c.height = 28;
  c.decorations = false;
  c.shadow = false;
  c.resizable = false;
  c.maximizable = false;
  c.minimizable = false;
  c.transparent = true;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.visible_on_all_workspaces = true;
  c.content_protected = true;
  c.focus = false;
  c.visible = false;
  return c;
}

// Position and size are required, but the scale may be empty when its query fails. The transcript
// placement passes the empty value on, and the pill placement takes 1.0 instead.
struct HudGeometry {
  Rect rect;
  std::optional<double> scale;
};

std::optional<HudGeometry> hud_geometry(shell::Window& hud) {
  auto position = hud.outer_position();
  auto size = hud.outer_size();
  if (!position || !size) return std::nullopt;
  auto scale = hud.scale_factor();
  return HudGeometry{{position->x, position->y, size->width, size->height},
                     scale ? std::optional(*scale) : std::nullopt};
}

// Called with the companion, not the HUD, so the monitor is the one the companion is on at that
// moment. A failed query and a window on no monitor both give nothing.
std::optional<Rect> monitor_of(shell::Window& window) {
  auto monitor = window.current_monitor();
  if (!monitor || !*monitor) return std::nullopt;
  return window_geometry::rect_of(**monitor);
}

// The HUD's geometry is not final right after start-up or right after a fresh panel; three later
// passes catch up with it.
void reposition_later(const shell::AppHandlePtr& app) {
  // A strong pointer would keep the app alive for as long as the thread sleeps. The thread locks
  // it after each pause and ends once the app is gone.
  std::weak_ptr<shell::AppHandle> weak = app;
  try {
    std::thread([weak] {
      // The pauses add up, since each starts after the previous pass: placements run about 150 ms,
      // 750 ms and 2250 ms after the start.
      for (auto delay : {150ms, 600ms, 1500ms}) {
        std::this_thread::sleep_for(delay);
        auto strong = weak.lock();
        if (!strong) return;
        position_transcript_window(strong);
      }
    }).detach();
  } catch (const std::system_error& e) {
    log_line(std::string("[transcript-window] follow-up placement not started: ") + e.what());
  }
}

}  // namespace

// Hiding keeps the window, so a later show skips creation, protection and promotion and goes
// straight to showing and placing it.
Reply set_transcript_window(const shell::AppHandlePtr& app, bool show) {
  auto panel = app->get_window("transcript");
  if (!show) {
    if (panel)
      if (auto hidden = panel->hide(); !hidden) return std::unexpected(hidden.error());
    return nullptr;
  }
  if (!panel) {
    auto made = app->create_window(transcript_config());
    if (!made) {
      log_line("[transcript-window] build failed: " + made.error());
      return std::unexpected(made.error());
    }
    panel = *made;
    // The window is still invisible here because its configuration sets visible to false, so
    // closing it on failure means an unprotected panel has not been on screen.
    if (auto done = panel->set_content_protected(true); !done) {
      log_line("[transcript-window] set_content_protected FAILED: " + done.error() + " — tearing the window down");
      (void)panel->close();
      return std::unexpected("stealth could not be applied: " + done.error());
    }
    // The task holds its own shared pointer, which keeps the window object alive until it runs.
    // Only a failure to queue is returned; a promotion that fails is logged by
    // promote_companion_to_panel.
    if (auto queued = app->run_on_main_thread([panel] { promote_companion_to_panel(*panel); }); !queued)
      return std::unexpected("panel promotion could not reach the main thread: " + queued.error());
  }
  if (auto shown = panel->show(); !shown) return std::unexpected(shown.error());
  position_transcript_window(app);
  reposition_later(app);
  return nullptr;
}

void position_transcript_window(const shell::AppHandlePtr& app) {
  auto panel = app->get_window("transcript");
  // Not logged, because the HUD's move and resize events call this whether or not the panel was
  // ever opened.
  if (!panel) return;
  auto hud = app->get_window("hud");
  if (!hud) return log_line("[transcript-window] position skipped: hud window missing");
  auto geometry = hud_geometry(*hud);
  if (!geometry) return log_line("[transcript-window] position skipped: could not read hud geometry");
  auto place = window_geometry::transcript_panel_placement(geometry->rect, geometry->scale, monitor_of(*panel));
  (void)panel->set_physical_size(place.size);
  if (auto moved = panel->set_physical_position(place.position); !moved)
    log_line("[transcript-window] set_position(" + std::to_string(place.position.x) + "," +
             std::to_string(place.position.y) + ") failed: " + moved.error());
}

void position_layer_toggle(const shell::AppHandlePtr& app) {
  auto pill = app->get_window("layer-toggle");
  if (!pill) return;
  auto hud = app->get_window("hud");
  if (!hud) return log_line("[layer-toggle] position skipped: hud window missing");
  auto geometry = hud_geometry(*hud);
  if (!geometry) return log_line("[layer-toggle] position skipped: could not read hud geometry");
  auto at = window_geometry::pill_position(geometry->rect, geometry->scale.value_or(1.0), monitor_of(*pill));
  if (auto moved = pill->set_physical_position(at); !moved)
    log_line("[layer-toggle] set_position(" + std::to_string(at.x) + "," + std::to_string(at.y) +
             ") failed: " + moved.error());
}

void open_layer_toggle(const shell::AppHandlePtr& app) {
  // A hidden HUD keeps its pill hidden too (the page's poll re-asserts click-through while hidden).
  auto hud = app->get_window("hud");
  // A missing HUD, a failed visibility query and a hidden HUD are treated alike: no pill is
  // created or shown.
  if (auto visible = hud ? hud->is_visible() : std::expected<bool, std::string>(false); !visible || !*visible) return;
  auto pill = app->get_window("layer-toggle");
  if (!pill) {
    auto made = app->create_window(layer_toggle_config());
    if (!made) return log_line("[layer-toggle] build failed: " + made.error());
    pill = *made;
  }
  // Repeated calls while the pill is up end here without moving it; following the HUD is the job
  // of its window-event handler.
  if (auto visible = pill->is_visible(); visible && *visible) return;
  // Placed while still hidden, so that the pill does not first appear elsewhere and then jump.
  position_layer_toggle(app);
  if (auto shown = pill->show(); !shown) log_line("[layer-toggle] show failed: " + shown.error());
}

void close_layer_toggle(const shell::AppHandlePtr& app) {
  std::weak_ptr<shell::AppHandle> weak = app;
  // The pill is looked up when the task runs, not when it is queued, so one that has gone by then
  // is simply skipped. The weak pointer keeps a waiting task from prolonging the app's life.
  auto queued = app->run_on_main_thread([weak] {
    auto strong = weak.lock();
    if (!strong) return;
    if (auto pill = strong->get_window("layer-toggle"))
      if (auto closed = pill->close(); !closed) log_line("[layer-toggle] close failed: " + closed.error());
  });
  if (!queued) log_line("[layer-toggle] close failed: " + queued.error());
}

void show_hud_and_companions(const shell::AppHandlePtr& app) {
  if (auto hud = app->get_window("hud")) {
    (void)hud->show();
    (void)hud->unminimize();
    (void)hud->set_focus();
  }
  // A label whose window no longer exists is skipped, not created again.
  for (const auto& label : companion_restore::take())
    if (auto window = app->get_window(label)) (void)window->show();
  position_transcript_window(app);
}

}  // namespace hud_windows
