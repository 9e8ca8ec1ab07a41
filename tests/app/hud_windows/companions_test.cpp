/*
 * Runs the transcript panel, the layer-toggle pill and the hide-all and show-again commands
 * against a fake app, and checks the window calls, geometry, log lines and error texts that
 * result. The fixture supplies one HUD with known geometry, and failures are scripted by call name
 * before a command runs. Both companions are placed from the HUD's position, size and scale.
 * Hiding everything records the visible companions in companion_restore, and showing takes that
 * list. The list belongs to no app object, so a test that fills it must also take it, or the names
 * would carry over into the next test.
 */
#include "hud_windows/companions.hpp"

#include <gtest/gtest.h>

#include "companion_restore/companion_restore.hpp"
#include "hud_windows/commands.hpp"
#include "shell/testing/fake_app.hpp"
#include "stderr_of.hpp"

namespace {

using shell::testing::FakeApp;
using shell::testing::FakeWindow;
using Strings = std::vector<std::string>;

// An app with a HUD at (600, 100), 640 × 700 physical, scale 1, on a 1920 × 1080 monitor.
struct HudFixture {
  HudFixture() {
    hud->scale = 1.0;
    hud->position = {600, 100};
    hud->size = {640, 700};
  }
  // Answers null when no window has that label, so tests also use it to ask whether a window
  // exists.
  std::shared_ptr<FakeWindow> window(const std::string& label) {
    return std::static_pointer_cast<FakeWindow>(app->get_window(label));
  }
  // Must stay above hud, whose initialiser calls add_window on it.
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<FakeWindow> hud = app->add_window("hud");
};

TEST(TranscriptWindow, FirstShowBuildsAProtectedPanelBesideTheHud) {
  HudFixture f;
  EXPECT_EQ(hud_windows::set_transcript_window(f.app, true), shell::Json(nullptr));
  auto created = f.app->created();
  ASSERT_EQ(created.size(), 1u);
  const auto& config = created.front();
  EXPECT_EQ(config.label, "transcript");
  EXPECT_EQ(config.url, "transcript.html");
  EXPECT_EQ(config.width, 380);
  EXPECT_EQ(config.height, 420);
  EXPECT_FALSE(config.decorations);
  EXPECT_FALSE(config.shadow);
  EXPECT_FALSE(config.resizable);
  EXPECT_TRUE(config.transparent);
  EXPECT_FALSE(config.focus);

  auto panel = f.window("transcript");
  ASSERT_TRUE(panel);
  // Protected and promoted before it is ever shown, then placed.
  auto calls = panel->calls();
  // Gives the index of the first matching call, or calls.size() when the call was never made.
  auto at = [&](const char* call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  // Index 0 means that capture protection is the very first call on the new window, ahead of
  // anything that could put it on screen.
  EXPECT_EQ(at("content_protected:1"), 0);
  EXPECT_LT(at("promote_to_panel"), at("show"));
  EXPECT_LT(at("show"), at("set_physical_position"));
  EXPECT_TRUE(panel->visible);
  // The panel sits directly left of the HUD with the tops level: 600 - 380 = 220, and y stays 100.
  EXPECT_EQ(panel->position.x, 220);
  EXPECT_EQ(panel->position.y, 100);
  EXPECT_EQ(panel->size.width, 380);  // the HUD's scale (1) sets it, not the panel's own (2)
  // Placement replaces the 420 the window was built with; 350 is half of the HUD's 700.
  EXPECT_EQ(panel->size.height, 350);

  // A second show only shows and places the existing panel.
  panel->clear_calls();
  EXPECT_EQ(hud_windows::set_transcript_window(f.app, true), shell::Json(nullptr));
  EXPECT_EQ(f.app->created().size(), 1u);
  calls = panel->calls();
  // The log was cleared just before, so its first entry belongs to the second command. Promotion
  // and protection are done once, when the panel is built.
  EXPECT_EQ(calls.front(), "show");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "promote_to_panel"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "content_protected:1"), 0);

  EXPECT_EQ(hud_windows::set_transcript_window(f.app, false), shell::Json(nullptr));
  EXPECT_FALSE(panel->visible);
  EXPECT_FALSE(panel->closed) << "the panel is hidden, never destroyed";
}

TEST(TranscriptWindow, Failures) {
  {
    HudFixture f;  // never created: hiding answers null and builds nothing
    EXPECT_EQ(hud_windows::set_transcript_window(f.app, false), shell::Json(nullptr));
    EXPECT_TRUE(f.app->created().empty());
  }
  {
    HudFixture f;
    // The text set here comes back unchanged as the command's error and also ends the log line.
    f.app->fail_create = "no page";
    std::string log = stderr_of([&] { EXPECT_EQ(hud_windows::set_transcript_window(f.app, true).error(), "no page"); });
    EXPECT_EQ(log, "[transcript-window] build failed: no page\n");
  }
  {
    // Stealth first: a panel that cannot be excluded from capture is torn down, never shown.
    HudFixture f;
    // The failure has to be in place before the command's first call on the new window, so it is
    // set in the creation hook; after the command returns it would be too late.
    f.app->on_create = [](FakeWindow& w) { w.fail("content_protected:1", "refused"); };
    std::string log;
    log = stderr_of([&] {
      EXPECT_EQ(hud_windows::set_transcript_window(f.app, true).error(), "stealth could not be applied: refused");
    });
    EXPECT_EQ(log, "[transcript-window] set_content_protected FAILED: refused — tearing the window down\n");
    // The fake keeps a closed window reachable by its label, which lets the test look at its final
    // state.
    EXPECT_TRUE(f.window("transcript")->closed);
    EXPECT_FALSE(f.window("transcript")->visible);
  }
  {
    HudFixture f;
    // Promotion has to run on the main thread. With the event loop gone it cannot, so the command
    // reports an error and leaves the panel hidden, since showing comes after promotion.
    f.app->loop_gone = true;
    auto reply = hud_windows::set_transcript_window(f.app, true);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "panel promotion could not reach the main thread: event loop is gone");
    EXPECT_FALSE(f.window("transcript")->visible) << "the window stays, unshown";
  }
  {
    HudFixture f;
    ASSERT_TRUE(hud_windows::set_transcript_window(f.app, true));
    // Errors from hiding or showing an existing panel reach the caller without a prefix.
    f.window("transcript")->fail("hide", "stuck");
    EXPECT_EQ(hud_windows::set_transcript_window(f.app, false).error(), "stuck");
    f.window("transcript")->fail("show", "stuck too");
    EXPECT_EQ(hud_windows::set_transcript_window(f.app, true).error(), "stuck too");
  }
}

TEST(TranscriptWindow, PlacementFailuresAreLogged) {
  struct Case {
    const char* name;
    // Runs after the panel has been added, so a case can remove a window or make one of its calls
    // fail.
    std::function<void(HudFixture&)> arrange;
    std::string log;
  };
  // The move case logs the target it tried, 220,100, which is the same spot the first-show test
  // expects. A missing panel is silent because there is nothing to place, while a missing HUD is
  // logged.
  const Case cases[] = {
      {"no panel: silent", [](HudFixture& f) { f.app->remove_window("transcript"); }, ""},
      {"no hud", [](HudFixture& f) { f.app->remove_window("hud"); },
       "[transcript-window] position skipped: hud window missing\n"},
      {"hud geometry", [](HudFixture& f) { f.hud->fail("outer_size", "gone"); },
       "[transcript-window] position skipped: could not read hud geometry\n"},
      {"move refused", [](HudFixture& f) { f.window("transcript")->fail("set_physical_position", "no"); },
       "[transcript-window] set_position(220,100) failed: no\n"},
      // A size that cannot be set is not worth a line.
      {"size refused", [](HudFixture& f) { f.window("transcript")->fail("set_physical_size", "no"); }, ""},
  };
  for (const auto& c : cases) {
    HudFixture f;
    f.app->add_window("transcript");
    c.arrange(f);
    // Nothing is returned to check here, so the captured stderr text is the whole result; an empty
    // string means the function must stay quiet.
    EXPECT_EQ(stderr_of([&] { hud_windows::position_transcript_window(f.app); }), c.log) << c.name;
  }
}

TEST(TranscriptWindow, UnknownScaleGivesA380PixelPanel) {
  HudFixture f;
  auto panel = f.app->add_window("transcript");
  // Without a readable HUD scale the width is taken at scale 1, so 380 stays 380. Falling back to
  // the panel's own scale of 2 would give 760.
  f.hud->fail("scale_factor", "unknown");
  hud_windows::position_transcript_window(f.app);
  EXPECT_EQ(panel->size.width, 380);
}

TEST(Pill, PlacementFailuresAreLogged) {
  struct Case {
    const char* name;
    std::function<void(HudFixture&)> arrange;
    std::string log;
  };
  // The target 1242,772 follows from the HUD: its right edge is 600 + 640 = 1240, so the pill
  // starts 2 pixels beyond it, and its bottom edge is 100 + 700 = 800, so the pill starts 28
  // pixels above that.
  const Case cases[] = {
      {"no pill: silent", [](HudFixture& f) { f.app->remove_window("layer-toggle"); }, ""},
      {"no hud", [](HudFixture& f) { f.app->remove_window("hud"); },
       "[layer-toggle] position skipped: hud window missing\n"},
      {"hud geometry", [](HudFixture& f) { f.hud->fail("outer_position", "gone"); },
       "[layer-toggle] position skipped: could not read hud geometry\n"},
      {"move refused", [](HudFixture& f) { f.window("layer-toggle")->fail("set_physical_position", "no"); },
       "[layer-toggle] set_position(1242,772) failed: no\n"},
  };
  for (const auto& c : cases) {
    HudFixture f;
    // The monitor is large enough to hold the pill at its computed position.
    f.app->add_window("layer-toggle")->monitor = shell::Monitor{"m", {0, 0}, {1920, 1080}, 1.0};
    c.arrange(f);
    EXPECT_EQ(stderr_of([&] { hud_windows::position_layer_toggle(f.app); }), c.log) << c.name;
  }
  // The scale defaults to 1 when it cannot be read.
  HudFixture f;
  auto pill = f.app->add_window("layer-toggle");
  // The stored scale of 2 must not be used once reading it fails; y is then the same 772 as at
  // scale 1.
  f.hud->scale = 2.0;
  f.hud->fail("scale_factor", "unknown");
  hud_windows::position_layer_toggle(f.app);
  EXPECT_EQ(pill->position.y, 772);
}

TEST(ClickThrough, ThePillExistsWhileClicksPassThrough) {
  HudFixture f;
  auto on = hud_windows::set_click_through(f.app, true);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->dump(), R"({"after":null,"before":null,"enabled":true})");
  // Passing clicks through means the HUD ignores the cursor, so the user needs a separate window
  // to click on to get it back.
  EXPECT_TRUE(f.hud->ignores_cursor);
  auto pill = f.window("layer-toggle");
  ASSERT_TRUE(pill) << "turning click-through on opens the pill";
  auto config = f.app->created().back();
  EXPECT_EQ(config.url, "layer-toggle.html");
  EXPECT_TRUE(config.content_protected) << "excluded from capture like the other companions";
  EXPECT_FALSE(config.focus);
  EXPECT_TRUE(pill->visible);
  EXPECT_EQ(pill->position.x, 1242);

  // Hovering the toolbar makes the HUD interactive; the pill stays for the next pass-through.
  ASSERT_TRUE(hud_windows::set_click_through(f.app, false));
  EXPECT_FALSE(f.hud->ignores_cursor);
  // Turning click-through off with this command leaves the pill open; disable_click_through is the
  // one that closes it.
  EXPECT_TRUE(f.window("layer-toggle"));
  ASSERT_TRUE(hud_windows::set_click_through(f.app, true));
  EXPECT_EQ(f.app->created().size(), 1u) << "one pill";

  // The pill's click: the HUD takes clicks again, the pill closes, the page hears about it.
  EXPECT_EQ(hud_windows::disable_click_through(f.app), shell::Json(nullptr));
  EXPECT_FALSE(f.hud->ignores_cursor);
  EXPECT_TRUE(pill->closed);
  // The fake keeps every emitted event, so the count grows to 2 after the next call.
  EXPECT_EQ(f.app->emitted("click-through-disabled").size(), 1u);
  // Already off: the event still goes out.
  f.app->remove_window("layer-toggle");
  EXPECT_EQ(hud_windows::disable_click_through(f.app), shell::Json(nullptr));
  EXPECT_EQ(f.app->emitted("click-through-disabled").size(), 2u);
  EXPECT_EQ(f.app->emitted("click-through-disabled").back().payload, shell::Json(nullptr));
}

TEST(ClickThrough, Failures) {
  auto empty = std::make_shared<FakeApp>();
  // Both commands act on the HUD first and fail without one.
  EXPECT_EQ(hud_windows::set_click_through(empty, true).error(), "no hud window");
  EXPECT_EQ(hud_windows::disable_click_through(empty).error(), "no hud window");

  HudFixture f;
  // The argument is part of the scripted name: ignore_cursor:1 fails turning click-through on,
  // ignore_cursor:0 fails turning it off, and each needs its own entry.
  f.hud->fail("ignore_cursor:1", "no input shape");
  EXPECT_EQ(hud_windows::set_click_through(f.app, true).error(), "set_ignore_cursor_events: no input shape");
  EXPECT_FALSE(f.window("layer-toggle")) << "no pill when the HUD still takes clicks";
  f.hud->fail("ignore_cursor:0", "stuck");
  EXPECT_EQ(hud_windows::disable_click_through(f.app).error(), "set_ignore_cursor_events: stuck");
  // The page must not be told that click-through is off while the HUD still lets clicks pass.
  EXPECT_TRUE(f.app->emitted("click-through-disabled").empty());

  // A hidden HUD keeps its pill hidden (the page re-asserts click-through while hidden).
  HudFixture hidden;
  hidden.hud->visible = false;
  // The command itself succeeds; only the pill is left out.
  ASSERT_TRUE(hud_windows::set_click_through(hidden.app, true));
  EXPECT_FALSE(hidden.window("layer-toggle"));

  // A pill that cannot be built is logged; click-through itself still works.
  HudFixture broken;
  // The pill is the only window created here, so this failure hits it and not the HUD, which the
  // fixture has already added.
  broken.app->fail_create = "no page";
  std::string log = stderr_of([&] { ASSERT_TRUE(hud_windows::set_click_through(broken.app, true)); });
  EXPECT_EQ(log, "[layer-toggle] build failed: no page\n");
}

TEST(HideAndShow, CompanionsComeBackOnlyIfTheyWereVisible) {
  struct Case {
    const char* name;
    bool panel_visible, pill_exists;
    // Labels expected to be visible after the restore, in the same order as the loop below
    // collects them.
    Strings restored;
  };
  const Case cases[] = {
      {"panel and pill", true, true, {"transcript", "layer-toggle"}},
      {"panel already hidden stays hidden", false, true, {"layer-toggle"}},
      {"only the HUD", false, false, {}},
  };
  for (const auto& c : cases) {
    HudFixture f;
    auto panel = f.app->add_window("transcript");
    // Set before hiding, because the hide command decides from this state what to remember.
    panel->visible = c.panel_visible;
    if (c.pill_exists) f.app->add_window("layer-toggle");
    EXPECT_EQ(hud_windows::hide_all_windows(f.app), shell::Json(nullptr)) << c.name;
    EXPECT_FALSE(f.hud->visible);
    EXPECT_FALSE(panel->visible);
    hud_windows::show_hud_and_companions(f.app);
    EXPECT_TRUE(f.hud->visible) << c.name;
    Strings shown;
    // A window that does not exist and one that is hidden both count as not shown.
    for (const char* label : {"transcript", "layer-toggle"})
      if (auto w = f.window(label); w && w->visible) shown.emplace_back(label);
    EXPECT_EQ(shown, c.restored) << c.name;
    // The list was taken: a second restore shows only the HUD.
    EXPECT_TRUE(companion_restore::take().empty());
  }
}

TEST(HideAndShow, MissingHudOrRefusedHide) {
  auto app = std::make_shared<FakeApp>();
  // The HUD is missing, but the companion is hidden and recorded before the error is returned.
  // Taking the list afterwards also empties it for the checks that follow.
  app->add_window("transcript");
  EXPECT_EQ(hud_windows::hide_all_windows(app).error(), "hud window missing");
  // The companions stay hidden and remembered.
  EXPECT_EQ(companion_restore::take(), Strings{"transcript"});

  HudFixture f;
  f.hud->fail("hide", "refused");
  EXPECT_EQ(hud_windows::hide_all_windows(f.app).error(), "refused");
  // A companion whose visibility cannot be read counts as not visible.
  HudFixture unknown;
  // An unreadable state is not an error for the caller: the command still answers null, and the
  // panel is not remembered, so it will not reappear on the next show.
  unknown.app->add_window("transcript")->fail("is_visible", "unknown");
  EXPECT_EQ(hud_windows::hide_all_windows(unknown.app), shell::Json(nullptr));
  EXPECT_TRUE(companion_restore::take().empty());

  // Restoring with nothing at all fails nowhere; the HUD is shown, un-minimized and focused.
  hud_windows::show_hud_and_companions(std::make_shared<FakeApp>());
  HudFixture g;
  // Drops whatever building the fixture logged, so that the exact list below holds only the calls
  // made by the restore.
  g.hud->clear_calls();
  hud_windows::show_hud_and_companions(g.app);
  EXPECT_EQ(g.hud->calls(), (Strings{"show", "unminimize", "set_focus"}));
}

}  // namespace
