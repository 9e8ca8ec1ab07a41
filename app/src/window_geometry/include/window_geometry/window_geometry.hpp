#pragma once
// Where the HUD and its companion windows go: pure functions of monitor and window geometry, so the
// rules (clamps, flips near an edge, scale factors, monitors whose origin is not 0,0) are tested by
// tables. Positions and sizes are physical pixels unless a name says logical.

#include <optional>

#include "shell/app.hpp"

namespace window_geometry {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  bool operator==(const Rect&) const = default;
};

Rect rect_of(const shell::Monitor& monitor);

// Nearest integer, halves away from zero (667.5 → 668, −0.5 → −1).
int round_half_away(double value);

// The HUD's logical size on a monitor: 68 % of the logical screen height clamped to [420, 820],
// width the smaller of 92 % of the logical width and 640 (never clamped from below).
shell::LogicalSize hud_size(const shell::Monitor& monitor);

// The transcript panel beside the HUD: 380 logical pixels wide (380 physical when the scale is
// unknown), half the HUD's height, its right edge on the HUD's left edge. When the monitor the panel
// is on reports a left edge right of that spot, the panel goes to the HUD's right side instead.
struct PanelPlacement {
  shell::PhysicalPosition position;
  shell::PhysicalSize size;
  bool operator==(const PanelPlacement& o) const {
    return position.x == o.position.x && position.y == o.position.y && size.width == o.size.width &&
           size.height == o.size.height;
  }
};
PanelPlacement transcript_panel_placement(Rect hud, std::optional<double> scale, std::optional<Rect> panel_monitor);

// The pill (104 × 28 logical) right of the HUD with a 2-pixel gap, bottom edges aligned. On its
// monitor: past the right edge it moves inside the HUD's right edge; a HUD reaching below the
// monitor puts it just above the monitor's bottom; it never starts above the monitor's top.
shell::PhysicalPosition pill_position(Rect hud, double scale, std::optional<Rect> pill_monitor);

// The logical position that centres a window of `window_width` physical pixels horizontally on the
// primary monitor, 8 points below its top (under a camera at the top centre of the screen). A window
// wider than the monitor starts at the monitor's left edge. The monitor's origin is included, so the
// HUD lands on the primary monitor wherever that sits in the desktop.
struct LogicalPoint {
  int x = 0, y = 0;
  bool operator==(const LogicalPoint&) const = default;
};
LogicalPoint eyeline_position(const shell::Monitor& primary, int window_width);

}  // namespace window_geometry
