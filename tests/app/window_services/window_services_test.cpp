#include "window_services/window_services.hpp"

#include <gtest/gtest.h>

#include "companion_restore/companion_restore.hpp"
#include "shell/testing/fake_app.hpp"

namespace {

using shell::testing::FakeApp;

TEST(HudSize, Table) {
  struct Case {
    shell::Monitor monitor;
    double width, height;
  };
  const Case cases[] = {
      // 1440x900 logical: 612 high (68 %), width capped at 640.
      {{"retina", {0, 0}, {2880, 1800}, 2.0}, 640, 612},
      // Small screen: height raised to 420; width 92 % of 600, never clamped from below.
      {{"small", {0, 0}, {600, 500}, 1.0}, 552, 420},
      // Tall screen: height capped at 820.
      {{"tall", {0, 0}, {1920, 2160}, 1.0}, 640, 820},
      {{"hidpi 1.5", {0, 0}, {1920, 1080}, 1.5}, 640, 489.6},
  };
  for (const auto& c : cases) {
    auto size = window_services::hud_size(c.monitor);
    EXPECT_DOUBLE_EQ(size.width, c.width) << c.monitor.name;
    EXPECT_DOUBLE_EQ(size.height, c.height) << c.monitor.name;
  }
}

TEST(HudSize, SizesFromCurrentMonitorAndLogs) {
  shell::testing::FakeWindow hud("hud");
  hud.scale = 1.0;
  hud.monitor = shell::Monitor{"m", {0, 0}, {1920, 1080}, 1.0};
  testing::internal::CaptureStderr();
  window_services::size_hud(hud);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[hud] sized to 640x734.4000000000001 logical (screen 1920x1080, scale 1)\n");
  EXPECT_EQ(hud.size.width, 640);
  EXPECT_EQ(hud.size.height, 734);

  // No monitor: the window keeps its size and nothing is logged.
  shell::testing::FakeWindow lost("hud");
  lost.monitor.reset();
  testing::internal::CaptureStderr();
  window_services::size_hud(lost);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(lost.calls().empty());
}

TEST(HudPanel, PromotionKeepsCaptureExclusion) {
  shell::testing::FakeWindow hud("hud");
  testing::internal::CaptureStderr();
  window_services::promote_hud_to_panel(hud);
  auto log = testing::internal::GetCapturedStderr();
  // Not yet protected: the check re-applies the exclusion.
  EXPECT_NE(log.find("sharingType=1 (0=none//stealth-ok)\n"
                     "[hud-fullscreen] sharingType was RESET by promotion — re-applying\n"
                     "[hud-fullscreen] sharingType after re-apply=0\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(hud.content_protected());
  EXPECT_EQ(hud.calls().front(), "always_on_top:1");
  EXPECT_TRUE(window_services::recorded().hud_promoted_to_panel);
}

TEST(HudFinalSettings, AllWorkspacesAccessoryOverlay) {
  shell::testing::FakeWindow hud("hud");
  window_services::apply_final_hud_settings(hud);
  EXPECT_EQ(hud.calls(), (std::vector<std::string>{"all_workspaces:1", "skip_taskbar:1"}));
  auto record = window_services::recorded();
  EXPECT_EQ(record.activation_policy, "accessory");
  EXPECT_TRUE(record.hud_titlebar_overlay);
}

TEST(ShowHudAndCompanions, ShowsHudThenRememberedCompanionsOnce) {
  auto app = std::make_shared<FakeApp>();
  auto hud = app->add_window("hud");
  auto transcript = app->add_window("transcript");
  transcript->visible = false;
  hud->visible = false;
  companion_restore::remember({"transcript", "layer-toggle"});  // the pill does not exist: skipped
  window_services::show_hud_and_companions(app);
  EXPECT_EQ(hud->calls(), (std::vector<std::string>{"show", "set_focus"}));
  EXPECT_EQ(transcript->calls(), std::vector<std::string>{"show"});
  // The list was taken: a second restore shows only the HUD.
  window_services::show_hud_and_companions(app);
  EXPECT_EQ(transcript->calls().size(), 1u);
  // No HUD at all: nothing fails.
  window_services::show_hud_and_companions(std::make_shared<FakeApp>());
}

}  // namespace
