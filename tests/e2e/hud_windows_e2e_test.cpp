// The HUD's windows in the real Sonavox (signed in at the back-end stand-in, with its engine
// stand-in, daemon and keyring), each test on an Xvfb screen of its own: read back as another X
// client sees them (xprop, window geometry) and used as a person would (xdotool moves and clicks on
// the page's own buttons). The page is read through WebKit's inspector. Screenshots of the screen
// are kept beside the test for a person to look at.
#include <poll.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "signed_in.hpp"
#include "x_desktop.hpp"  // last: Xlib's macros

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace windows_test;
using nlohmann::json;

// Evaluates expressions in the app's pages (helpers/page_repl.mjs); a promise is awaited.
class Pages {
 public:
  explicit Pages(std::uint16_t inspector_port) {
    auto repl = process::spawn(
        {"node",
         {(sidecar_test::source_dir() / "tests/e2e/helpers/page_repl.mjs").string(), std::to_string(inspector_port)},
         {},
         std::nullopt,
         process::Stdio::pipe,
         process::Stdio::pipe,
         process::Stdio::inherit});
    if (repl) m_repl = std::move(*repl);
  }
  ~Pages() {
    if (!m_repl) return;
    m_repl->stdin_pipe.reset();
    if (auto ended = m_repl->wait_for(5s, 50ms); !ended || !*ended) {
      (void)m_repl->kill();
      (void)m_repl->wait();
    }
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  // The value, or {"error": text}.
  json ask(const std::string& page, const std::string& expression) {
    return request({{"page", page}, {"expr", expression}});
  }
  json hud(const std::string& expression) { return ask("index.html", expression); }
  // Saves the page as WebKit painted it.
  json shot(const std::string& page, const std::string& png) { return request({{"page", page}, {"shot", png}}); }

 private:
  json request(const json& what) {
    if (!m_repl) return {{"error", "node did not start"}};
    auto line = what.dump() + "\n";
    if (::write(m_repl->stdin_pipe->get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return {{"error", "the page driver is gone"}};
    auto reply = next_line(60s);
    if (!reply) return {{"error", "no answer to " + what.dump()}};
    auto j = json::parse(*reply, nullptr, false);
    if (!j.is_object()) return {{"error", *reply}};
    return j.contains("value") ? j["value"] : j;
  }

  std::optional<std::string> next_line(std::chrono::milliseconds limit) {
    for (auto deadline = Clock::now() + limit;;) {
      if (auto nl = m_partial.find('\n'); nl != std::string::npos) {
        auto line = m_partial.substr(0, nl);
        m_partial.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{m_repl->stdout_pipe->get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      auto n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      m_partial.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::optional<process::Child> m_repl;
  std::string m_partial;
};

// One signed-in user's Sonavox on a private screen, up to its first-launch snap under the camera and
// its passed system check (signed in at the back-end stand-in, with the desktop's microphone), so
// that the HUD itself takes the clicks.
class HudWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(e2e::sonavox_exe()) || !std::getenv("SONAVOX_PULSE_PID"))
      GTEST_SKIP() << "needs the Sonavox program and PulseAudio";
    ASSERT_NE(screen.name(), "") << "Xvfb did not start";
    display.emplace("DISPLAY", screen.name());
    x.emplace();
    ASSERT_TRUE(x->open());
    ASSERT_TRUE(backend.ok());
    auto inspector = sidecar_test::free_port();
    app.emplace(backend.env({{"NO_AT_BRIDGE", "1"},
                             {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(inspector)}}),
                backend.prepare());
    ASSERT_EQ(app->error(), "");
    pages.emplace(inspector);
    // A first launch snaps the HUD under the camera: centred on the 1920-pixel screen, 8 below its top.
    ASSERT_TRUE(wait_until([&] { return placed("hud", 640, 8, 640, 734); }, 90s)) << where("hud");
    ASSERT_TRUE(wait_until([&] { return pages->hud("localStorage.getItem('hud-eyeline-aligned')") == "1"; }, 30s));
    ASSERT_TRUE(wait_until(
        [&] { return pages->hud("shared.syscheckPassed && byId('systemCheckScreen').hidden") == true; }, 90s))
        << "the system check never passed: " << pages->hud("logBuffer.slice(-20).map((e) => e.level + ' ' + e.text)");
  }

  bool placed(const std::string& role, int left, int top, int width, int height) {
    auto g = x->geometry_of(role);
    return g && g->viewable && g->x == left && g->y == top && g->width == width && g->height == height;
  }
  std::string where(const std::string& role) {
    auto g = x->geometry_of(role);
    if (!g) return role + " absent";
    return role + " at " + std::to_string(g->x) + "," + std::to_string(g->y) + " " + std::to_string(g->width) + "x" +
           std::to_string(g->height) + (g->viewable ? "" : " (unmapped)");
  }

  // Whether the pointer is over the element of `page` that `selector` names, as the page sees it.
  std::function<bool()> hovering(const std::string& selector, const std::string& page = "index.html") {
    return [this, selector, page] {
      return pages->ask(page, "!!document.querySelector(" + json(selector).dump() + ")?.matches(':hover')") ==
             json(true);
    };
  }

  // The centre of a HUD page element in screen pixels (scale 1 here).
  std::pair<int, int> on_screen(const std::string& id) { return on_screen_of("byId('" + id + "')"); }
  std::pair<int, int> on_screen_of(const std::string& element) {
    auto r = pages->hud("((r) => [r.x + r.width / 2, r.y + r.height / 2])(" + element + ".getBoundingClientRect())");
    auto hud = x->geometry_of("hud").value();
    return {hud.x + static_cast<int>(r[0].get<double>()), hud.y + static_cast<int>(r[1].get<double>())};
  }

  // One press on a HUD page element, as a person makes it: clicked again only while no press has
  // reached the page (under load WebKit drops a press that comes in while it is busy), so a button
  // that toggles is never pressed twice.
  bool press(const std::string& element) {
    auto before = pages->hud(
        "(window.__presses === undefined && (window.__presses = 0,"
        " document.addEventListener('mousedown', () => { window.__presses++; }, true)), window.__presses)");
    if (!before.is_number()) return false;
    auto [px, py] = on_screen_of(element);
    for (int attempt = 0; attempt < 3; ++attempt) {
      move_to(px, py);
      std::this_thread::sleep_for(300ms);
      run("xdotool click 1");
      if (wait_until([&] { return pages->hud("window.__presses") != before; }, 15s)) return true;
    }
    return false;
  }

  // The app's windows as PNG, each at its place on the screen, for a person to look at. Each page
  // is taken as WebKit painted it: without a compositor the X server's copy of a web view can lag.
  void screenshot(const std::string& name) {
    std::this_thread::sleep_for(1s);
    auto shot = sidecar_test::build_dir() / "tests/e2e" / name;
    std::string compose = "convert -size 1920x1080 xc:black";
    for (auto [role, page] :
         {std::pair{"transcript", "transcript.html"}, {"hud", "index.html"}, {"layer-toggle", "layer-toggle.html"}}) {
      auto g = x->geometry_of(role);
      if (!g || !g->viewable) continue;
      auto part = (app->root() / (std::string(role) + ".png")).string();
      EXPECT_EQ(pages->shot(page, part), json(true)) << role;
      compose += " " + part + " -geometry +" + std::to_string(g->x) + "+" + std::to_string(g->y) + " -composite";
    }
    run(compose + " " + shot.string());
    EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 10000u) << shot;
    std::cout << "[hud-windows] screenshot: " << shot.string() << "\n";
  }

  PrivateDisplay screen;
  std::optional<sidecar_test::ScopedEnv> display;
  std::optional<XClient> x;
  e2e::SignedInBackEnd backend;
  std::optional<e2e::AppUnderTest> app;
  std::optional<Pages> pages;
};

TEST_F(HudWindows, TheHudHasItsSizeAndHintsAndThePanelSitsBesideItAndFollowsIt) {
  auto hud = x->by_role("hud").value();
  auto state = xprop(hud, "_NET_WM_STATE");
  for (auto hint :
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
    EXPECT_NE(state.find(hint), std::string::npos) << hint << " in " << state;
  EXPECT_NE(xprop(hud, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos);
  EXPECT_NE(xprop(hud, "_NET_WM_DESKTOP").find("= 4294967295"), std::string::npos) << "on every workspace";
  // The class and role a compositor's screen-sharing rule matches.
  EXPECT_NE(xprop(hud, "WM_CLASS").find("= \"Sonavox\", \"Sonavox\""), std::string::npos) << xprop(hud, "WM_CLASS");
  EXPECT_NE(xprop(hud, "WM_WINDOW_ROLE").find("= \"hud\""), std::string::npos);
  EXPECT_NE(xprop(hud, "_SONAVOX_CAPTURE_EXCLUDED").find("= 1"), std::string::npos);
  // The HUD takes keys when clicked (its hot keys); the panel never takes the focus.
  EXPECT_NE(xprop(hud, "WM_HINTS").find("accepts input or input focus: True"), std::string::npos);

  // The panel: left of the HUD, its right edge on the HUD's left edge, half the HUD's height.
  ASSERT_TRUE(wait_until([&] { return placed("transcript", 260, 8, 380, 367); }, 20s)) << where("transcript");
  auto panel = x->by_role("transcript").value();
  EXPECT_NE(xprop(panel, "WM_HINTS").find("accepts input or input focus: False"), std::string::npos);
  EXPECT_NE(xprop(panel, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);
  EXPECT_NE(xprop(panel, "_SONAVOX_CAPTURE_EXCLUDED").find("= 1"), std::string::npos);

  // At the default size the toolbar is one row: no item starts left of the one before it. So it
  // stays in every session state with WebKit's fonts, the widest labels included: the labels each
  // state writes (the stopwatch, the idle countdown, a paused system audio, a watched window with
  // a long name), then the idle look again.
  EXPECT_EQ(pages->hud(R"JS((() => {
      const wraps = () => Array.from(byId('titlebar').children).filter((el) => el.getClientRects().length)
        .map((el) => el.getBoundingClientRect()).filter((r, i, all) => i > 0 && r.left < all[i - 1].right).length;
      const startLabel = byId('startBtn').querySelector('.btn-label');
      const watched = { window_id: 7, app: 'Google Chrome — Interview Notes and Coding Pad', title: 'Two Sum' };
      const states = [['Start', false, null], ['Starting…', false, null], ['Stop · 0:07', false, 'picked'],
        ['Stop · 12:07', false, 'active'], ['Stop · idle 0:29', true, 'active'], ['Stopping…', true, 'active']];
      const rows = states.map(([start, paused, vision]) => {
        startLabel.textContent = start;
        setSysMute(paused, { uiOnly: true });
        Object.assign(stealthState, { pickedWindow: vision ? watched : null, active: vision === 'active',
          nextTickAt: vision === 'active' ? Date.now() + 5000 : null });
        renderVisionBtn();
        return start + ': ' + (1 + wraps()) + (byId('quitBtn').getBoundingClientRect().right <= 640 ? '' : ' (quit cut)');
      });
      Object.assign(stealthState, { pickedWindow: null, active: false, nextTickAt: null });
      renderVisionBtn();
      setSysMute(true, { uiOnly: true });
      renderSessionUi();
      return rows;
    })())JS"),
            json::array({"Start: 1", "Starting…: 1", "Stop · 0:07: 1", "Stop · 12:07: 1", "Stop · idle 0:29: 1",
                         "Stopping…: 1"}));
  EXPECT_EQ(pages->hud("byId('startBtn').querySelector('.btn-label').textContent"), "Start");

  // The transcript the HUD shows reaches the panel as text (once the panel's page listens).
  ASSERT_TRUE(wait_until([&] { return pages->ask("transcript.html", "document.readyState") == "complete"; }, 60s));
  pages->hud("(transcriptBlock('What is <b>your</b> notice period?', 1), true)");
  EXPECT_TRUE(wait_until(
      [&] {
        return pages->ask("transcript.html",
                          "[...document.querySelectorAll('.entry .txt')].map((e) => e.textContent)") ==
               json::array({"What is <b>your</b> notice period?"});
      },
      60s));
  screenshot("hud-windows-panel.png");

  // Stealth off and on again reaches both windows' recorded requests; X11 carries neither out, so
  // the answer to stealth is that capture still sees the HUD.
  EXPECT_EQ(pages->hud("hudSetCapturable(true)"), json(true));
  EXPECT_NE(xprop(hud, "_SONAVOX_CAPTURE_EXCLUDED").find("= 0"), std::string::npos);
  EXPECT_NE(xprop(panel, "_SONAVOX_CAPTURE_EXCLUDED").find("= 0"), std::string::npos);
  EXPECT_EQ(pages->hud("hudSetCapturable(false)"), json(true));
  EXPECT_NE(xprop(panel, "_SONAVOX_CAPTURE_EXCLUDED").find("= 1"), std::string::npos);

  // The panel follows the HUD's moves and resizes; with no room on the left it goes right.
  run("xdotool windowmove " + std::to_string(hud) + " 900 200");
  EXPECT_TRUE(wait_until([&] { return placed("transcript", 520, 200, 380, 367); }, 10s)) << where("transcript");
  run("xdotool windowsize " + std::to_string(hud) + " 600 500");
  EXPECT_TRUE(wait_until([&] { return placed("transcript", 520, 200, 380, 250); }, 10s)) << where("transcript");
  run("xdotool windowmove " + std::to_string(hud) + " 100 300");
  EXPECT_TRUE(wait_until([&] { return placed("transcript", 700, 300, 380, 250); }, 10s)) << where("transcript");
}

TEST_F(HudWindows, ThePageSaysTheHudIsVisibleToScreenSharingAndTheTaskbarRowListsIt) {
  // X11 keeps no window out of capture: a request for stealth answers that capture still sees the HUD,
  // and every text that would promise otherwise says so and points to the README.
  EXPECT_EQ(pages->hud("invokeNative('set_capturable', {capturable: false})"), json(true));
  const std::string readme = "see “Hiding the HUD from screen sharing” in the README";
  EXPECT_EQ(pages->hud("[byId('stealthBtnProxy').dataset.tip, byId('stealthRowHint').textContent,"
                       " document.querySelector('.signin-tagline').textContent,"
                       " document.querySelector('.vision-picker-desc').textContent]"),
            json::array(
                {"Screen-capture stealth ON — but this desktop cannot hide the HUD: it is visible to "
                 "screenshots and shares (" +
                     readme + "). Click or Ctrl+Shift+V to turn off.",
                 "This desktop cannot hide Velmora from screen recording, screenshots, or screen share: the "
                 "HUD is visible to them whether stealth is on or off (" +
                     readme + "). Shortcut: Ctrl+Shift+V.",
                 "Your interview copilot — on screen, and visible to screen sharing on this desktop (" + readme + ").",
                 "One-time per session. Velmora quietly reads this window — automatically, or on Ctrl+Shift+V — and "
                 "streams answers into the HUD. On this desktop the HUD is visible to screen sharing (" +
                     readme + ")."}));

  // Settings → App → "Show in taskbar": the HUD enters the taskbar and the pager, and leaves them.
  auto hud = x->by_role("hud").value();
  auto skips = [&] {
    auto state = xprop(hud, "_NET_WM_STATE");
    return std::pair{state.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos,
                     state.find("_NET_WM_STATE_SKIP_PAGER") != std::string::npos};
  };
  ASSERT_EQ(skips(), std::pair(true, true)) << "the HUD starts off the taskbar";
  ASSERT_TRUE(press("byId('settingsBtn')"));
  ASSERT_TRUE(wait_until([&] { return pages->hud("byId('settingsPanel').hidden") == json(false); }, 10s));
  ASSERT_TRUE(press("document.querySelector('.settings-tab[data-tab=app]')"));
  ASSERT_TRUE(wait_until(
      [&] { return pages->hud("document.querySelector('.settings-pane[data-pane=app]').hidden") == json(false); },
      10s));
  EXPECT_EQ(pages->hud("byId('dockRowLabel').textContent"), "Show in taskbar");
  auto dock = [&] { return pages->hud("byId('dockBtn').textContent"); };
  ASSERT_TRUE(press("byId('dockBtn')"));
  EXPECT_TRUE(wait_until([&] { return dock() == "Visible"; }, 10s));
  EXPECT_TRUE(wait_until([&] { return skips() == std::pair(false, false); }, 10s)) << xprop(hud, "_NET_WM_STATE");
  // The HUD's other states stay as they were.
  EXPECT_NE(xprop(hud, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);
  ASSERT_TRUE(press("byId('dockBtn')"));
  EXPECT_TRUE(wait_until([&] { return dock() == "Hidden"; }, 10s));
  EXPECT_TRUE(wait_until([&] { return skips() == std::pair(true, true); }, 10s)) << xprop(hud, "_NET_WM_STATE");
}

TEST_F(HudWindows, ClickThroughPassesClicksToTheWindowBehindAndThePillBringsThemBack) {
  pages->hud("(window.__downs = 0, document.addEventListener('mousedown', () => { window.__downs++; }, true), true)");
  auto [ct_x, ct_y] = on_screen("clickThroughBtn");
  auto [body_x, body_y] = on_screen("stream");
  auto button_state = [&] { return pages->hud("byId('clickThroughBtn').dataset.state"); };
  ASSERT_TRUE(click_until(ct_x, ct_y, hovering("#clickThroughBtn"), [&] { return button_state() == "on"; }));

  // Away from the toolbar the HUD lets clicks through, and the pill appears right of its bottom.
  move_to(body_x, body_y);
  ASSERT_TRUE(wait_until([&] { return x->viewable("layer-toggle"); }, 15s)) << "no pill while clicks pass through";
  auto hud = x->geometry_of("hud").value();
  ASSERT_TRUE(
      wait_until([&] { return placed("layer-toggle", hud.x + hud.width + 2, hud.y + hud.height - 28, 104, 28); }, 10s))
      << where("layer-toggle");
  EXPECT_NE(xprop(x->by_role("layer-toggle").value(), "_SONAVOX_CAPTURE_EXCLUDED").find("= 1"), std::string::npos);
  screenshot("hud-windows-click-through.png");
  // The pill shows once click-through is on; the pointer's place reaches the window only with the
  // hover poll's next answer from native code, which a busy machine can hold back.
  ASSERT_TRUE(wait_until([&] { return pages->hud("clickThrough.accepted") == json(true); }, 20s))
      << "the hover poll never let clicks pass";
  ASSERT_TRUE(wait_until([&] { return !x->takes_input_at("hud", body_x, body_y); }, 20s))
      << "the HUD's input region still takes the pointer";
  auto downs = pages->hud("window.__downs");
  x->take_clicks_behind();
  run("xdotool click 1");
  EXPECT_EQ(x->take_clicks_behind(), 1) << "the click did not reach the window behind the HUD";
  EXPECT_EQ(pages->hud("window.__downs"), downs) << "the HUD saw the click";

  // A click on the pill: the HUD takes clicks again, the pill goes, the toolbar button says off.
  auto pill = x->geometry_of("layer-toggle").value();
  EXPECT_TRUE(click_until(pill.center_x(), pill.center_y(), hovering("#pill", "layer-toggle.html"), [&] {
    return !x->by_role("layer-toggle");
  })) << "the pill stayed";
  EXPECT_TRUE(wait_until([&] { return button_state() == "off"; }, 10s));
  x->take_clicks_behind();  // a repeated click may have landed where the pill was
  // The page says off before the app has given the HUD its input region back.
  auto hud_takes_it = [&, over_stream = hovering("#stream")] {
    return x->takes_input_at("hud", body_x, body_y) && over_stream();
  };
  EXPECT_TRUE(click_until(body_x, body_y, hud_takes_it, [&] { return pages->hud("window.__downs") != downs; }))
      << "the HUD missed the click";
  EXPECT_EQ(x->take_clicks_behind(), 0);
}

TEST_F(HudWindows, CursorPositionFollowsThePointer) {
  for (auto [px, py] : {std::pair{123, 456}, {1800, 20}, {0, 1079}}) {
    move_to(px, py);
    EXPECT_EQ(pages->hud("invokeNative('cursor_position')"), json::array({px, py}));
  }
}

TEST_F(HudWindows, HideThroughTheToolbarLeavesARealFileAloneAndASecondLaunchBringsBackWhatWasShown) {
  ASSERT_TRUE(wait_until([&] { return x->viewable("transcript"); }, 20s));
  auto desktop = app->root() / "home/Desktop";
  // Where the restore link would go, the user keeps a file of that name.
  test_support::write_file(desktop / "Velmora AI", "my notes");
  auto [hide_x, hide_y] = on_screen("hideBtn");
  ASSERT_TRUE(click_until(hide_x, hide_y, hovering("#hideBtn"),
                          [&] { return !x->viewable("hud") && !x->viewable("transcript"); }));
  EXPECT_EQ(test_support::read_file(desktop / "Velmora AI"), "my notes");
  EXPECT_FALSE(fs::is_symlink(desktop / "Velmora AI"));

  auto second_launch = [] {
    auto second = process::run_capture(e2e::sonavox_exe().string(), {});
    return second && second->status.code == 0;
  };
  EXPECT_TRUE(second_launch());
  EXPECT_TRUE(wait_until([&] { return x->viewable("hud") && x->viewable("transcript"); }, 60s));
  EXPECT_EQ(test_support::read_file(desktop / "Velmora AI"), "my notes");

  // Without the file, hiding leaves a link to the launcher, and the next launch removes it.
  fs::remove(desktop / "Velmora AI");
  EXPECT_EQ(pages->hud("invokeNative('set_desktop_restore', {show: true})"), json(nullptr));
  EXPECT_TRUE(fs::is_symlink(desktop / "Velmora AI") || fs::is_symlink(desktop / "Velmora AI.desktop"));
  // A panel hidden before a hide stays hidden when the app comes back.
  EXPECT_EQ(pages->hud("invokeNative('set_transcript_window', {show: false})"), json(nullptr));
  EXPECT_EQ(pages->hud("invokeNative('hide_all_windows')"), json(nullptr));
  EXPECT_TRUE(wait_until([&] { return !x->viewable("hud"); }, 10s));
  EXPECT_TRUE(second_launch());
  EXPECT_TRUE(wait_until([&] { return x->viewable("hud"); }, 60s));
  EXPECT_TRUE(wait_until(
      [&] { return !fs::is_symlink(desktop / "Velmora AI") && !fs::is_symlink(desktop / "Velmora AI.desktop"); }, 10s));
  // The restore is done once the link is gone. A pointer query goes through the app's main thread
  // and is a round trip on its X connection: once it answers, every window request of the restore
  // has reached the X server, and the panel's state below is the restore's.
  EXPECT_TRUE(pages->hud("invokeNative('cursor_position')").is_array());
  EXPECT_FALSE(x->viewable("transcript"));
}

TEST_F(HudWindows, TheHudAndThePanelShareOneWebProcessAndBothPagesComeBackWhenItCrashes) {
  ASSERT_TRUE(wait_until([&] { return pages->ask("transcript.html", "document.readyState") == "complete"; }, 60s));
  auto web = e2e::children_seen(app->child().pid(), "WebKitWebProces");
  ASSERT_EQ(web.size(), 1u) << "the panel's page runs in the HUD's web process";

  // A mark on each page that a reload clears.
  for (auto page : {"index.html", "transcript.html"})
    ASSERT_EQ(pages->ask(page, "(window.__beforeCrash = true)"), json(true)) << page;
  ASSERT_TRUE(process::signal_pid(web.front().pid, SIGKILL));  // as a crash ends it, to WebKit
  ASSERT_TRUE(wait_until([&] { return !e2e::still_runs(web.front()); }, 30s));

  // Both windows load their pages again, and the HUD feeds the panel again.
  auto reloaded = [&](const std::string& page, const std::string& ready) {
    return [&, page, ready] {
      return pages->ask(page, "document.readyState === 'complete' && !window.__beforeCrash && " + ready) == json(true);
    };
  };
  ASSERT_TRUE(wait_until(reloaded("index.html", "!!transcriptRelay.observer"), 90s))
      << pages->hud("logBuffer.slice(-20).map((e) => e.level + ' ' + e.text)");
  // A listen answered after the page's own means its own are registered too.
  ASSERT_TRUE(wait_until(reloaded("transcript.html", "true"), 60s));
  ASSERT_EQ(
      pages->ask("transcript.html", "window.__SONAVOX__.event.listen('hud://transcript', () => {}).then(() => true)"),
      json(true));
  pages->hud("(transcriptBlock('Which notice period after the crash?', 1), true)");
  EXPECT_TRUE(wait_until(
      [&] {
        return pages->ask("transcript.html",
                          "[...document.querySelectorAll('.entry .txt')].map((e) => e.textContent)") ==
               json::array({"Which notice period after the crash?"});
      },
      60s));
  EXPECT_TRUE(e2e::still_runs(e2e::process_seen(app->child().pid()).value()));
}

}  // namespace
