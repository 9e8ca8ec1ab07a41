/*
 * Pins the arithmetic that places the HUD, its transcript panel, the pill and the eyeline
 * position, using plain rectangles and monitors without a window system. Monitors and the HUD
 * rectangle are given in physical pixels together with a scale. The HUD size and the eyeline
 * position come out in logical units, while panel and pill placements stay in physical pixels. The
 * tables run one function per test and print the case name on a mismatch.
 */
#include "window_geometry/window_geometry.hpp"

#include <gtest/gtest.h>

namespace {

using window_geometry::Rect;

// Position and size are physical pixels: 3024x1964 at scale 2 stands for 1512x982 logical. The
// name plays no part in the results checked here.
shell::Monitor monitor(int x, int y, int width, int height, double scale) {
  return {"m", {x, y}, {width, height}, scale};
}

TEST(HudSize, FromTheMonitorsLogicalSize) {
  struct Case {
    const char* name;
    shell::Monitor monitor;
    double width, height;
  };
  // Height is 68 % of the logical height, held between 420 and 820: 600 gives 408 and is raised to
  // 420, 1440 gives 979.2 and is cut to 820. Width is 92 % of the logical width, at most 640, so
  // 600 gives 552.
  const Case cases[] = {
      // 68 % of 982 = 667.76; 92 % of 1512 is past the 640 cap.
      {"1512x982 at scale 2", monitor(0, 0, 3024, 1964, 2), 640, 667.76},
      {"height floor", monitor(0, 0, 1280, 600, 1), 640, 420},
      {"height ceiling", monitor(0, 0, 2560, 1440, 1), 640, 820},
      // The width is never clamped from below.
      {"narrow", monitor(0, 0, 600, 900, 1), 552, 612},
      {"1920x1080", monitor(0, 0, 1920, 1080, 1), 640, 734.4},
      {"origin elsewhere", monitor(-1920, 300, 1920, 1080, 1), 640, 734.4},
  };
  for (const auto& c : cases) {
    auto size = window_geometry::hud_size(c.monitor);
    EXPECT_DOUBLE_EQ(size.width, c.width) << c.name;
    // The factor 0.68 has no exact binary form, so the height is compared with a small tolerance.
    EXPECT_NEAR(size.height, c.height, 1e-9) << c.name;
  }
}

TEST(TranscriptPanel, BesideTheHud) {
  struct Case {
    const char* name;
    Rect hud;
    std::optional<double> scale;
    std::optional<Rect> panel_monitor;
    int x, y, width, height;
  };
  // The panel is 380 logical pixels wide and half as high as the HUD, and its right edge touches
  // the HUD's left edge. At scale 2 that gives 1000 − 760 = 240. If the result lies left of the
  // panel's monitor, x becomes the HUD's right edge: 100 − 760 is negative, so x = 100 + 1280 =
  // 1380. The HUD at 1920 gives 1540, which flips on a monitor starting at 1920 but not on one
  // starting at 0.
  const Case cases[] = {
      {"left of the HUD", {1000, 200, 1280, 1400}, 2.0, Rect{0, 0, 3024, 1964}, 240, 200, 760, 700},
      // x − 760 is left of the monitor: the panel goes to the HUD's right side.
      {"flips near the left edge", {100, 0, 1280, 1400}, 2.0, Rect{0, 0, 3024, 1964}, 1380, 0, 760, 700},
      {"no monitor reported: no flip", {100, 0, 640, 700}, 1.0, std::nullopt, -280, 0, 380, 350},
      {"unknown scale: 380 pixels", {1000, 50, 640, 700}, std::nullopt, Rect{0, 0, 1920, 1080}, 620, 50, 380, 350},
      // 1335 ÷ 2 = 667.5 rounds away from zero.
      {"odd height", {1000, 0, 640, 1335}, 1.0, Rect{0, 0, 1920, 1080}, 620, 0, 380, 668},
      {"scale 1.5 rounds the width", {1000, 0, 960, 1000}, 1.5, Rect{0, 0, 2880, 1620}, 430, 0, 570, 500},
      // A second monitor right of the primary: the test uses the monitor the panel is on now.
      {"HUD on the second monitor, panel there too",
       {1920, 0, 640, 700},
       1.0,
       Rect{1920, 0, 1920, 1080},
       2560,
       0,
       380,
       350},
      {"HUD on the second monitor, panel still on the first",
       {1920, 0, 640, 700},
       1.0,
       Rect{0, 0, 1920, 1080},
       1540,
       0,
       380,
       350},
      {"monitor left of the origin", {-1900, 100, 640, 700}, 1.0, Rect{-1920, 0, 1920, 1080}, -1260, 100, 380, 350},
  };
  for (const auto& c : cases) {
    auto got = window_geometry::transcript_panel_placement(c.hud, c.scale, c.panel_monitor);
    EXPECT_EQ(got.position.x, c.x) << c.name;
    EXPECT_EQ(got.position.y, c.y) << c.name;
    EXPECT_EQ(got.size.width, c.width) << c.name;
    EXPECT_EQ(got.size.height, c.height) << c.name;
  }
}

TEST(Pill, RightOfTheHudWithEdgeRules) {
  struct Case {
    const char* name;
    Rect hud;
    double scale;
    std::optional<Rect> monitor;
    int x, y;
  };
  // At scale 1 the pill is 104 by 28 with a gap of 2, and these grow with the scale. Normally x =
  // 100 + 640 + 2 = 742 and y = 100 + 700 − 28 = 772. With the HUD ending at 1920 the pill would
  // overrun, so x = 1920 − 2 − 104 = 1814. The bottom clamp gives 1080 − 2 − 28 = 1050. The top
  // clamp comes after it: a HUD ending at y = 10 would put the pill at −18, and it moves to 2.
  const Case cases[] = {
      {"right of the HUD, bottoms aligned", {100, 100, 640, 700}, 1.0, Rect{0, 0, 1920, 1080}, 742, 772},
      {"scale 2: 56 high, 4 apart", {200, 100, 1280, 1400}, 2.0, Rect{0, 0, 3840, 2160}, 1484, 1444},
      {"no monitor: no edge rule", {1800, 100, 640, 700}, 1.0, std::nullopt, 2442, 772},
      // Past the right edge: inside the HUD's right edge, G pixels left of it.
      {"flips inside near the right edge", {1280, 100, 640, 700}, 1.0, Rect{0, 0, 1920, 1080}, 1814, 772},
      {"flips at scale 2", {2560, 0, 1280, 1400}, 2.0, Rect{0, 0, 3840, 2160}, 3628, 1344},
      // The HUD reaches below the monitor: the pill sits just above the monitor's bottom.
      {"bottom clamp", {100, 600, 640, 700}, 1.0, Rect{0, 0, 1920, 1080}, 742, 1050},
      // Then never above the monitor's top.
      {"top clamp", {100, -300, 640, 310}, 1.0, Rect{0, 0, 1920, 1080}, 742, 2},
      {"top clamp on a monitor below the origin", {100, 1000, 640, 20}, 1.0, Rect{0, 1080, 1920, 1080}, 742, 1082},
      {"second monitor right edge", {3200, 100, 640, 700}, 1.0, Rect{1920, 0, 1920, 1080}, 3734, 772},
      {"monitor left of the origin, bottom clamp", {-1000, 500, 640, 700}, 1.0, Rect{-1920, 0, 1920, 1080}, -358, 1050},
  };
  for (const auto& c : cases) {
    auto got = window_geometry::pill_position(c.hud, c.scale, c.monitor);
    EXPECT_EQ(got.x, c.x) << c.name;
    EXPECT_EQ(got.y, c.y) << c.name;
  }
}

TEST(Eyeline, CentredUnderTheCameraOfThePrimaryMonitor) {
  struct Case {
    const char* name;
    shell::Monitor primary;
    int window_width;
    window_geometry::LogicalPoint want;
  };
  // The window width is physical and is divided by the scale as well: (1512 − 640) ÷ 2 = 436. The
  // centring offset is held at zero or more before the monitor's origin is added, so a window that
  // is too wide starts at the monitor's left edge, while a monitor left of the origin still gives
  // −2560 + 960 = −1600.
  const Case cases[] = {
      {"scale 2", monitor(0, 0, 3024, 1964, 2), 1280, {436, 8}},
      {"scale 1", monitor(0, 0, 1920, 1080, 1), 640, {640, 8}},
      {"half pixel rounds away from zero", monitor(0, 0, 1921, 1080, 1), 640, {641, 8}},
      {"wider than the monitor", monitor(0, 0, 1280, 800, 1), 1500, {0, 8}},
      {"wider at scale 2", monitor(0, 0, 2560, 1600, 2), 3000, {0, 8}},
      // The monitor's origin counts: the HUD lands on the primary monitor wherever it sits.
      {"primary right of another", monitor(1920, 0, 1920, 1080, 1), 640, {2560, 8}},
      {"primary left of and below the origin", monitor(-2560, 200, 2560, 1440, 1), 640, {-1600, 208}},
      {"origin at scale 2", monitor(3840, 0, 3024, 1964, 2), 1280, {2356, 8}},
  };
  for (const auto& c : cases) EXPECT_EQ(window_geometry::eyeline_position(c.primary, c.window_width), c.want) << c.name;
}

TEST(Rounding, HalvesAwayFromZero) {
  EXPECT_EQ(window_geometry::round_half_away(667.5), 668);
  // This value tells the rule apart from adding 0.5 and taking the floor, and from rounding halves
  // to even; both would give 0.
  EXPECT_EQ(window_geometry::round_half_away(-0.5), -1);
  EXPECT_EQ(window_geometry::round_half_away(2.4999), 2);
}

}  // namespace
