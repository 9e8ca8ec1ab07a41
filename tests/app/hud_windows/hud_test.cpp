/*
 * Checks what the HUD window code does to its windows, what it logs and what its commands reply,
 * with a fake app and fake windows in place of a desktop. A test sets up a window or names a call
 * that must fail, runs one function, then reads back the fake's state and its list of calls. Where
 * the log matters the call runs inside stderr_of, and the whole text is compared, so an extra line
 * fails too. Commands find windows through the app, so the labels given to add_window matter.
 * Recorded calls pile up until clear_calls, which is why some tests clear them midway.
 */
#include "hud_windows/hud.hpp"

#include <gtest/gtest.h>

#include "hud_windows/commands.hpp"
#include "hud_windows/companions.hpp"
#include "shell/testing/fake_app.hpp"
#include "stderr_of.hpp"

namespace {

using shell::testing::FakeApp;
using shell::testing::FakeWindow;
using Strings = std::vector<std::string>;

TEST(HudSetup, SizesFromItsCurrentMonitor) {
  FakeWindow hud("hud");
  hud.scale = 1.0;
  hud.monitor = shell::Monitor{"m", {0, 0}, {1920, 1080}, 1.0};
  // The log shows the height before it becomes a whole number: 68 % of 1080 is 734.4, printed with
  // its floating-point tail, while the window ends up 734 high.
  EXPECT_EQ(stderr_of([&] { hud_windows::size_hud(hud); }),
            "[hud] sized to 640x734.4000000000001 logical (screen 1920x1080, scale 1)\n");
  EXPECT_EQ(hud.size.width, 640);
  EXPECT_EQ(hud.size.height, 734);

  // No monitor: the window keeps its size and nothing is logged.
  FakeWindow lost("hud");
  lost.monitor.reset();
  EXPECT_EQ(stderr_of([&] { hud_windows::size_hud(lost); }), "");
  // The monitor lookup is the only recorded call, which proves that no resize was even tried.
  EXPECT_EQ(lost.calls(), Strings{"current_monitor"});

  // No monitor is set here, yet sizing gets as far as set_size, so the fake starts out with one.
  // The failure line replaces the "sized to" line.
  FakeWindow refused("hud");
  refused.fail("set_size", "too big");
  EXPECT_EQ(stderr_of([&] { hud_windows::size_hud(refused); }), "[hud] set_size failed: too big\n");
}

TEST(HudSetup, CaptureExclusionFailureIsLoggedAndSetupGoesOn) {
  FakeWindow hud("hud");
  hud.fail("content_protected:1", "gone");
  EXPECT_EQ(stderr_of([&] { hud_windows::protect_hud_content(hud); }), "set_content_protected failed: gone\n");
}

TEST(HudPanel, PromotionLogsWhatThePlatformReports) {
  struct Case {
    const char* name;
    bool protected_before;
    bool promotion_resets;
    std::string log;
  };
  // Shared start of the expected log, cut just before the sharingType digit, the first place where
  // the cases differ.
  const std::string line =
      "[hud-fullscreen] promoted-to-panel=true level=1000 behavior=0x151 styleMask=0x8088 "
      "hidesOnDeactivate=false sharingType=";
  // In the second case the promotion drops the protection: sharingType reads 1, the exclusion is
  // applied again, and the next reading is 0. In the first it reads 0 at once, so nothing is
  // re-applied.
  const Case cases[] = {
      {"exclusion kept", true, false, line + "0 (0=none//stealth-ok)\n"},
      {"exclusion lost by the promotion", true, true,
       line + "1 (0=none//stealth-ok)\n"
              "[hud-fullscreen] sharingType was RESET by promotion — re-applying\n"
              "[hud-fullscreen] sharingType after re-apply=0\n"},
  };
  for (const auto& c : cases) {
    FakeWindow hud("hud");
    (void)hud.set_content_protected(c.protected_before);
    hud.promotion_resets_protection = c.promotion_resets;
    EXPECT_EQ(stderr_of([&] { hud_windows::promote_hud_to_panel(hud); }), c.log) << c.name;
    // Holds in both cases: whatever the promotion did, the HUD must end up protected.
    EXPECT_TRUE(hud.content_protected()) << c.name;
    ASSERT_TRUE(hud.panel) << c.name;
    EXPECT_EQ(hud.panel->style_mask, 0x8088u);
    EXPECT_FALSE(hud.panel->becomes_key_only_if_needed) << "the HUD takes keys on a click (hot keys)";
  }
}

TEST(HudPanel, AWindowThatCannotBePromotedIsSaidSo) {
  FakeWindow hud("hud");
  hud.fail("promote_to_panel", "window is not realized");
  EXPECT_EQ(stderr_of([&] { hud_windows::promote_hud_to_panel(hud); }),
            "[hud-fullscreen] ns_window() failed: window is not realized — HUD will not overlay fullscreen apps\n");

  FakeWindow panel("transcript");
  panel.fail("promote_to_panel", "not an X11 window");
  EXPECT_EQ(stderr_of([&] { hud_windows::promote_companion_to_panel(panel); }),
            "[transcript-window] ns_window() failed: not an X11 window — panel will render BENEATH the HUD\n");
}

TEST(HudPanel, CompanionRecipeBecomesKeyOnlyIfNeeded) {
  FakeWindow panel("transcript");
  EXPECT_EQ(stderr_of([&] { hud_windows::promote_companion_to_panel(panel); }),
            "[transcript-window] promoted-to-panel=true level=1000\n");
  ASSERT_TRUE(panel.panel);
  // The companion's mask differs from the HUD's 0x8088 in a single bit, so the two recipes can't
  // be swapped.
  EXPECT_EQ(panel.panel->style_mask, 0x8080u);
  EXPECT_TRUE(panel.panel->becomes_key_only_if_needed);
  EXPECT_FALSE(panel.panel->movable);
}

TEST(HudSetup, FinalSettingsKeepTheHudOffTheTaskbar) {
  auto app = std::make_shared<FakeApp>();
  auto hud = app->add_window("hud");
  hud_windows::apply_final_hud_settings(app, *hud);
  // The list is compared in order, so reordering these steps fails the test as surely as dropping
  // one.
  EXPECT_EQ(hud->calls(), (Strings{"all_workspaces:1", "skip_taskbar:1", "title_bar:overlay"}));
  EXPECT_EQ(app->activation_policy(), shell::ActivationPolicy::accessory);
  // Failures are ignored: every step still runs.
  hud->clear_calls();
  hud->fail("all_workspaces:1", "no");
  hud_windows::apply_final_hud_settings(app, *hud);
  // The refused call is recorded too, so three entries mean the two steps after it still ran.
  EXPECT_EQ(hud->calls().size(), 3u);
}

TEST(HudEvents, MovesAndResizesCarryThePillAndThePanel) {
  auto app = std::make_shared<FakeApp>();
  auto hud = app->add_window("hud");
  auto pill = app->add_window("layer-toggle");
  auto panel = app->add_window("transcript");
  hud->scale = 1.0;
  hud->position = {600, 100};
  hud->size = {640, 700};
  for (auto w : {pill, panel}) w->monitor = shell::Monitor{"m", {0, 0}, {1920, 1080}, 1.0};
  hud_windows::register_hud_window_events(app, *hud);
  for (auto kind : {shell::WindowEventKind::moved, shell::WindowEventKind::resized}) {
    // Both positions are cleared so that each event kind has to place the windows itself instead
    // of passing on the previous round's result.
    pill->position = panel->position = {};
    hud->fire(kind);
    // The pill goes 2 right of the HUD's right edge, 600 + 640 + 2 = 1242, and 28 above its
    // bottom, 100 + 700 - 28 = 772. The panel, 380 wide, ends at the HUD's left edge, 600 - 380 =
    // 220, with half the HUD's height, 350.
    EXPECT_EQ(pill->position.x, 1242);
    EXPECT_EQ(pill->position.y, 772);
    EXPECT_EQ(panel->position.x, 220);
    EXPECT_EQ(panel->position.y, 100);
    EXPECT_EQ(panel->size.height, 350);
  }
  // The handler holds the app weakly: once the app is gone an event does nothing.
  std::weak_ptr<FakeApp> weak = app;
  app.reset();
  // The window and its handler are still alive here, so expiry proves that neither holds a strong
  // reference to the app.
  EXPECT_TRUE(weak.expired());
  hud->fire(shell::WindowEventKind::moved);
}

TEST(SetCapturable, AllWindowsTogether) {
  auto app = std::make_shared<FakeApp>();
  EXPECT_EQ(hud_windows::set_capturable(app, true).error(), "no hud window");

  auto hud = app->add_window("hud");
  (void)hud->set_content_protected(true);
  // Without companions only the HUD changes.
  EXPECT_EQ(hud_windows::set_capturable(app, true), shell::Json(true));
  EXPECT_FALSE(hud->content_protected());

  auto panel = app->add_window("transcript");
  auto pill = app->add_window("layer-toggle");
  // The flag is the reverse of protection: capturable false turns content protection on.
  EXPECT_EQ(hud_windows::set_capturable(app, false), shell::Json(false));
  EXPECT_TRUE(hud->content_protected());
  EXPECT_TRUE(panel->content_protected());
  EXPECT_TRUE(pill->content_protected());

  // A companion that refuses is logged with its label and the flag; the command still answers.
  panel->fail("content_protected:0", "refused");
  auto reply = hud_windows::set_capturable(app, true);
  EXPECT_EQ(reply, shell::Json(true));
  EXPECT_FALSE(pill->content_protected());

  // The HUD refusing fails the command and leaves the companions as they were.
  hud->fail("content_protected:1", "gone");
  pill->clear_calls();
  reply = hud_windows::set_capturable(app, false);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "set_content_protected: gone");
  // No call on the pill shows that the HUD is changed first and companions are touched only once
  // it has accepted.
  EXPECT_TRUE(pill->calls().empty());
}

TEST(SetCapturable, AnswersWhetherCaptureStillSeesTheHud) {
  struct Case {
    const char* desktop;
    bool honours;
    bool capturable;
    shell::Json want;
    std::string log;
  };
  const std::string unheld =
      "[stealth] hud: capture exclusion requested, but this desktop keeps no window out of screen capture: the HUD "
      "stays visible to screen sharing\n";
  // The reply is false only when hiding was asked for and the desktop honours it. The warning
  // appears only when hiding was asked for and not honoured.
  const Case cases[] = {
      {"honours exclusion, stealth", true, false, false, ""},
      {"honours exclusion, revealed", true, true, true, ""},
      {"X11, stealth", false, false, true, unheld},
      {"X11, revealed", false, true, true, ""},
  };
  for (const auto& c : cases) {
    auto app = std::make_shared<FakeApp>();
    auto hud = app->add_window("hud");
    hud->honours_capture_exclusion = c.honours;
    std::string log = stderr_of(
        [&] { EXPECT_EQ(hud_windows::set_capturable(app, c.capturable), c.want) << c.desktop; });
    EXPECT_EQ(log, c.log) << c.desktop;
    // The request is kept either way: it is what compositor scripts and the logs read.
    EXPECT_EQ(hud->content_protected(), !c.capturable) << c.desktop;
  }
  // A desktop that cannot say whether it hid the HUD has not hidden it.
  auto app = std::make_shared<FakeApp>();
  app->add_window("hud")->fail("capture_excluded", "no answer");
  EXPECT_EQ(hud_windows::set_capturable(app, false), shell::Json(true));
}

TEST(DockIcon, ListsTheHudInTheTaskbarOrKeepsItOut) {
  auto app = std::make_shared<FakeApp>();
  EXPECT_EQ(hud_windows::toggle_dock_icon(app, true).error(), "no hud window");
  auto hud = app->add_window("hud");
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(hud_windows::toggle_dock_icon(app, true), shell::Json(nullptr)); }),
            "[hud] dock icon → visible (Linux: the HUD is listed in the taskbar and the window switcher)\n");
  EXPECT_EQ(app->activation_policy(), shell::ActivationPolicy::regular);
  // The flag is inverted on its way to the window: showing the icon means skip_taskbar 0.
  EXPECT_EQ(hud->calls(), Strings{"skip_taskbar:0"});
  hud->clear_calls();
  (void)stderr_of([&] { EXPECT_EQ(hud_windows::toggle_dock_icon(app, false), shell::Json(nullptr)); });
  EXPECT_EQ(app->activation_policy(), shell::ActivationPolicy::accessory);
  EXPECT_EQ(hud->calls(), Strings{"skip_taskbar:1"});
  hud->fail("skip_taskbar:0", "window 'hud' is closed");
  // The window's error comes back unchanged, whereas set_capturable puts the name of the failed
  // call in front.
  EXPECT_EQ(hud_windows::toggle_dock_icon(app, true).error(), "window 'hud' is closed");
}

TEST(SetCapturable, CompanionFailureLogLine) {
  auto app = std::make_shared<FakeApp>();
  app->add_window("hud");
  app->add_window("layer-toggle")->fail("content_protected:1", "refused");
  // The logged true is the protection value, the opposite of the false passed in.
  EXPECT_EQ(stderr_of([&] { (void)hud_windows::set_capturable(app, false); }),
            "[stealth] layer-toggle: set_content_protected(true) FAILED: refused\n");
}

}  // namespace
