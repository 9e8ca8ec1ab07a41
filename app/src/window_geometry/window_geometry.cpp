/*
 * Computes window sizes and positions from monitor and HUD rectangles, with no state kept between
 * calls. HUD size and eyeline position are worked out in logical units; the panel and pill are
 * placed in physical pixels, with their logical dimensions scaled first.
 */
#include "window_geometry/window_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace window_geometry {
namespace {

constexpr double kPanelWidth = 380;
constexpr double kPillWidth = 104;
constexpr double kPillHeight = 28;
constexpr double kPillGap = 2;
constexpr int kEyelineTop = 8;

}  // namespace

Rect rect_of(const shell::Monitor& monitor) {
  return {monitor.position.x, monitor.position.y, monitor.size.width, monitor.size.height};
}

int round_half_away(double value) { return static_cast<int>(std::lround(value)); }

shell::LogicalSize hud_size(const shell::Monitor& monitor) {
  double width = monitor.size.width / monitor.scale_factor;
  double height = monitor.size.height / monitor.scale_factor;
  // A 2560 x 1600 monitor at scale 2 is 1280 x 800 logical, giving 640 x 544.
  return {std::min(width * 0.92, 640.0), std::clamp(height * 0.68, 420.0, 820.0)};
}

PanelPlacement transcript_panel_placement(Rect hud, std::optional<double> scale, std::optional<Rect> panel_monitor) {
  int width = scale ? round_half_away(kPanelWidth * *scale) : static_cast<int>(kPanelWidth);
  int x = hud.x - width;
  // The test uses the monitor the panel is on now, not the HUD's: a panel still on a neighbour
  // monitor may land there.
  if (panel_monitor && x < panel_monitor->x) x = hud.right();
  return {{x, hud.y}, {width, round_half_away(hud.height / 2.0)}};
}

shell::PhysicalPosition pill_position(Rect hud, double scale, std::optional<Rect> pill_monitor) {
  int height = round_half_away(kPillHeight * scale);
  int gap = round_half_away(kPillGap * scale);
  int x = hud.right() + gap;
  int y = hud.bottom() - height;
  if (pill_monitor) {
    int width = round_half_away(kPillWidth * scale);
    // With the HUD and monitor both ending at 1920 and scale 1, x starts at 1922, the pill would
    // end at 2026, and it moves to 1814.
    if (x + width > pill_monitor->right()) x = hud.right() - (width + gap);
    if (hud.bottom() > pill_monitor->bottom()) y = pill_monitor->bottom() - (height + gap);
    // Runs last so that the top edge wins over the bottom adjustment.
    if (y < pill_monitor->y) y = pill_monitor->y + gap;
  }
  return {x, y};
}

LogicalPoint eyeline_position(const shell::Monitor& primary, int window_width) {
  double scale = primary.scale_factor;
  // At scale 2, a 1280-pixel window on a 2560-pixel monitor gets (1280 - 640) * 0.5 = 320.
  double centred = std::max(0.0, (primary.size.width / scale - window_width / scale) * 0.5);
  return {round_half_away(primary.position.x / scale + centred),
          round_half_away(primary.position.y / scale) + kEyelineTop};
}

}  // namespace window_geometry
