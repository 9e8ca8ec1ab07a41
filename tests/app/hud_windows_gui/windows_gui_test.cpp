// The HUD windows under Xvfb with WebKitGTK, without a window manager, read back as another X
// client sees them (xprop, xwininfo) and driven as a person would (xdotool moves and clicks):
// the HUD's size and hints, the transcript panel beside it and following it, click-through that
// lets a click reach a window behind the HUD, the pill that brings the clicks back, the global
// cursor position, hiding and restoring every window, and the desktop restore link.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_test_support/process.hpp"
#include "x_desktop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace windows_test;
using nlohmann::json;

// The probe program with a private HOME and XDG folders; killed with its WebKit helpers at the end.
class Probe {
 public:
  explicit Probe(const fs::path& root) : m_root(root) {
    for (auto sub : {"home/Desktop", "data/applications", "cache", "config", "run"}) fs::create_directories(root / sub);
    fs::permissions(root / "run", fs::perms::owner_all);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (!kv.starts_with("HOME=") && !kv.starts_with("XDG_") && !kv.starts_with("GDK_SCALE=")) env.emplace_back(kv);
    }
    for (auto [name, sub] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"},
                             {"XDG_CONFIG_HOME", "config"}, {"XDG_RUNTIME_DIR", "run"}})
      env.push_back(std::string(name) + "=" + (root / sub).string());
    env.push_back("XDG_DATA_DIRS=" + (root / "none").string());
    for (auto extra : {"MESA_SHADER_CACHE_DISABLE=true", "NO_AT_BRIDGE=1", "GDK_BACKEND=x11"}) env.emplace_back(extra);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    m_pid = ::fork();
    if (m_pid == 0) {
      ::setpgid(0, 0);  // WebKit's helpers join the group, so the test can end them all
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv{const_cast<char*>(WINDOWS_PROBE), nullptr}, envp;
      for (auto& s : env) envp.push_back(s.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~Probe() {
    ::close(m_in);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i) ::usleep(50'000);
    if (::waitpid(m_pid, &status, WNOHANG) == 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
    ::kill(-m_pid, SIGKILL);
    for (int i = 0; i < 100 && ::kill(-m_pid, 0) == 0; ++i) ::usleep(20'000);
    ::close(m_out);
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(m_in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void eval(const std::string& label, const std::string& js) { send("eval " + label + " " + js); }

  // The next unclaimed stdout line starting with `prefix`, waiting at most `limit`.
  std::optional<std::string> line(const std::string& prefix, std::chrono::milliseconds limit = 20s) {
    auto deadline = Clock::now() + limit;
    while (true) {
      for (auto it = m_lines.begin(); it != m_lines.end(); ++it) {
        if (!it->starts_with(prefix)) continue;
        auto found = it->substr(prefix.size());
        m_lines.erase(it);
        return found;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      auto n = ::read(m_out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      m_partial.append(buf, static_cast<std::size_t>(n));
      for (auto nl = m_partial.find('\n'); nl != std::string::npos; nl = m_partial.find('\n')) {
        m_lines.push_back(m_partial.substr(0, nl));
        m_partial.erase(0, nl + 1);
      }
    }
  }

  // Evaluates `expression` (a value or a promise) in the window's page and returns what it gave.
  json ask(const std::string& label, const std::string& expression) {
    auto id = std::to_string(++m_asks);
    eval(label, "Promise.resolve().then(() => " + expression + ").then((v) => window.__SONAVOX__.invoke('report', {id: '" +
                    id + "', value: v === undefined ? null : v}), (e) => window.__SONAVOX__.invoke('report', {id: '" + id +
                    "', error: String(e)}));");
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
      auto got = line("report ", 1s);
      if (!got) continue;
      auto j = json::parse(*got, nullptr, false);
      if (j.is_object() && j.value("id", "") == id) return j.contains("error") ? json{{"error", j["error"]}} : j["value"];
    }
    ADD_FAILURE() << "no answer to " << expression;
    return nullptr;
  }

  const fs::path& root() const { return m_root; }

 private:
  fs::path m_root;
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  std::string m_partial;
  std::list<std::string> m_lines;
  int m_asks = 0;
};

// A rectangle of the page (CSS pixels) as the page reports it.
const char* kRect = "((el) => { const r = el.getBoundingClientRect(); return {x: r.x, y: r.y, w: r.width, h: r.height}; })";

class WindowsGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/desktop-env)";
    ASSERT_TRUE(x.open());
    ASSERT_TRUE(probe.line("ready", 60s)) << "the probe did not finish its setup";
    ASSERT_TRUE(wait_until([&] { return x.viewable("hud") && x.viewable("transcript"); }, 30s))
        << "the HUD and its transcript panel were not shown";
    // A first launch snaps the HUD under the camera: centred on the 1920-pixel primary monitor,
    // 8 below its top.
    ASSERT_TRUE(wait_until([&] { return hud_at(640, 8); }, 20s)) << "the HUD was not snapped under the camera";
    ASSERT_TRUE(wait_until([&] { return probe.ask("hud", "localStorage.getItem('hud-eyeline-aligned')") == json("1"); },
                           20s));
  }

  bool hud_at(int left, int top) {
    auto g = x.geometry_of("hud");
    return g && g->x == left && g->y == top;
  }

  // The centre of a page element in screen pixels (the HUD's scale is 1 here).
  std::pair<int, int> screen_center(const std::string& selector) {
    auto r = probe.ask("hud", std::string(kRect) + "(document.querySelector('" + selector + "'))");
    auto hud = x.geometry_of("hud").value();
    return {hud.x + static_cast<int>(r["x"].get<double>() + r["w"].get<double>() / 2),
            hud.y + static_cast<int>(r["y"].get<double>() + r["h"].get<double>() / 2)};
  }

  app_test::TempDir tmp;
  XClient x;
  Probe probe{tmp.path()};
};

TEST_F(WindowsGui, TheHudHasItsSizeAndTheNearestX11PanelHints) {
  auto hud = x.by_role("hud").value();
  auto g = x.geometry(hud);
  // 1920 × 1080 at scale 1: 640 wide, 68 % of 1080 = 734 high, where the configuration puts it.
  EXPECT_EQ(g.width, 640);
  EXPECT_EQ(g.height, 734);
  auto state = xprop(hud, "_NET_WM_STATE");
  for (auto hint : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                    "_NET_WM_STATE_SKIP_PAGER"})
    EXPECT_NE(state.find(hint), std::string::npos) << hint << " in " << state;
  EXPECT_NE(xprop(hud, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos);
  EXPECT_NE(xprop(hud, "_NET_WM_DESKTOP").find("= 4294967295"), std::string::npos) << "on every workspace";
  EXPECT_NE(xprop(hud, "WM_CLASS").find("= \"Sonavox\", \"Sonavox\""), std::string::npos) << xprop(hud, "WM_CLASS");
  EXPECT_NE(xprop(hud, "WM_WINDOW_ROLE").find("= \"hud\""), std::string::npos);
  EXPECT_NE(xprop(hud, "_SONAVOX_CAPTURE_EXCLUDED").find("= 1"), std::string::npos);
  // The HUD takes keys when clicked (its hot keys); the panel never takes the focus.
  EXPECT_NE(xprop(hud, "WM_HINTS").find("accepts input or input focus: True"), std::string::npos);
  auto panel = x.by_role("transcript").value();
  EXPECT_NE(xprop(panel, "WM_HINTS").find("accepts input or input focus: False"), std::string::npos);
  EXPECT_NE(xprop(panel, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);
  EXPECT_NE(xprop(panel, "_SONAVOX_CAPTURE_EXCLUDED").find("= 1"), std::string::npos);

  // Stealth off and on again reaches both windows' recorded requests.
  EXPECT_EQ(probe.ask("hud", "hudSetCapturable(true)"), json(true));
  EXPECT_NE(xprop(hud, "_SONAVOX_CAPTURE_EXCLUDED").find("= 0"), std::string::npos);
  EXPECT_NE(xprop(panel, "_SONAVOX_CAPTURE_EXCLUDED").find("= 0"), std::string::npos);
  EXPECT_EQ(probe.ask("hud", "hudSetCapturable(false)"), json(false));
  EXPECT_NE(xprop(panel, "_SONAVOX_CAPTURE_EXCLUDED").find("= 1"), std::string::npos);
}

TEST_F(WindowsGui, TheToolbarFitsOnOneRowAtTheDefaultSize) {
  // A row ends where the next item starts left of the one before it.
  auto wraps = probe.ask("hud",
                         "Array.from(byId('titlebar').children).filter((el) => el.getClientRects().length)"
                         ".map((el) => el.getBoundingClientRect())"
                         ".filter((r, i, all) => i > 0 && r.left < all[i - 1].right).length");
  EXPECT_EQ(wraps, json(0));
  auto quit = probe.ask("hud", std::string(kRect) + "(byId('quitBtn'))");
  EXPECT_LE(quit["x"].get<double>() + quit["w"].get<double>(), 640.0);
}

TEST_F(WindowsGui, TheTranscriptPanelSitsBesideTheHudAndFollowsIt) {
  auto panel_at = [&] { return x.geometry_of("transcript").value(); };
  auto placed = [&](int left, int top, int width, int height) {
    auto p = panel_at();
    return p.x == left && p.y == top && p.width == width && p.height == height;
  };
  // Left of the HUD at (640, 8), its right edge on the HUD's left edge, half the HUD's height.
  EXPECT_TRUE(wait_until([&] { return placed(260, 8, 380, 367); }, 10s))
      << panel_at().x << "," << panel_at().y << " " << panel_at().width << "x" << panel_at().height;

  auto hud = x.by_role("hud").value();
  run("xdotool windowmove " + std::to_string(hud) + " 900 200");
  EXPECT_TRUE(wait_until([&] { return placed(520, 200, 380, 367); }, 10s)) << panel_at().x << "," << panel_at().y;
  run("xdotool windowsize " + std::to_string(hud) + " 600 500");
  EXPECT_TRUE(wait_until([&] { return placed(520, 200, 380, 250); }, 10s)) << panel_at().height;
  // Near the monitor's left edge there is no room: the panel moves to the HUD's right side.
  run("xdotool windowmove " + std::to_string(hud) + " 100 300");
  EXPECT_TRUE(wait_until([&] { return placed(700, 300, 380, 250); }, 10s)) << panel_at().x << "," << panel_at().y;
}

TEST_F(WindowsGui, ClickThroughPassesClicksToTheWindowBehindAndThePillBringsThemBack) {
  probe.eval("hud", "window.__downs = 0; document.addEventListener('mousedown', () => { window.__downs++; }, true);");
  auto [ct_x, ct_y] = screen_center("#clickThroughBtn");
  auto [body_x, body_y] = screen_center("#stream");
  auto button_state = [&] { return probe.ask("hud", "byId('clickThroughBtn').dataset.state"); };
  ASSERT_TRUE(click_until(ct_x, ct_y, [&] { return button_state() == json("on"); }));

  // Away from the toolbar the HUD lets clicks through, and the pill appears beside it.
  move_to(body_x, body_y);
  ASSERT_TRUE(wait_until([&] { return x.viewable("layer-toggle"); }, 15s)) << "no pill while clicks pass through";
  auto hud = x.geometry_of("hud").value();
  auto pill = x.geometry_of("layer-toggle").value();
  EXPECT_EQ(pill.x, hud.x + hud.width + 2);
  EXPECT_EQ(pill.y, hud.y + hud.height - 28);
  EXPECT_EQ(pill.width, 104);
  auto downs = probe.ask("hud", "window.__downs");
  run("xdotool click 1");
  EXPECT_EQ(x.clicks_behind(2s), 1) << "the click did not reach the window behind the HUD";
  EXPECT_EQ(probe.ask("hud", "window.__downs"), downs) << "the HUD saw the click";
  EXPECT_NE(xprop(x.by_role("layer-toggle").value(), "_SONAVOX_CAPTURE_EXCLUDED").find("= 1"), std::string::npos);

  // A click on the pill: the HUD takes clicks again, the pill goes, the toolbar button says off.
  EXPECT_TRUE(click_until(pill.center_x(), pill.center_y(), [&] { return !x.by_role("layer-toggle"); }))
      << "the pill stayed";
  EXPECT_TRUE(wait_until([&] { return button_state() == json("off"); }, 10s));
  x.clicks_behind(200ms);  // a repeated click may have landed where the pill was
  EXPECT_TRUE(click_until(body_x, body_y, [&] { return probe.ask("hud", "window.__downs") != downs; }))
      << "the HUD missed the click";
  EXPECT_EQ(x.clicks_behind(1s), 0);
}

TEST_F(WindowsGui, CursorPositionFollowsThePointer) {
  for (auto [px, py] : {std::pair{123, 456}, {1800, 20}, {0, 1079}}) {
    run("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py));
    EXPECT_EQ(probe.ask("hud", "invokeNative('cursor_position')"), json::array({px, py}));
  }
}

TEST_F(WindowsGui, HideAllAndRestoreBringBackOnlyWhatWasShown) {
  EXPECT_EQ(probe.ask("hud", "invokeNative('hide_all_windows')"), json(nullptr));
  EXPECT_TRUE(wait_until([&] { return !x.viewable("hud") && !x.viewable("transcript"); }, 10s));
  probe.send("restore");
  EXPECT_TRUE(wait_until([&] { return x.viewable("hud") && x.viewable("transcript"); }, 10s));

  // A panel hidden before stays hidden.
  EXPECT_EQ(probe.ask("hud", "invokeNative('set_transcript_window', {show: false})"), json(nullptr));
  EXPECT_EQ(probe.ask("hud", "invokeNative('hide_all_windows')"), json(nullptr));
  probe.send("restore");
  EXPECT_TRUE(wait_until([&] { return x.viewable("hud"); }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(x.viewable("transcript"));
}

TEST_F(WindowsGui, TheRestoreLinkPointsAtTheLauncherAndLeavesARealFileAlone) {
  auto desktop = tmp / "home/Desktop";
  auto entry = tmp / "data/applications/com.sonavox.app.desktop";
  app_test::write_file(entry, "[Desktop Entry]\nType=Application\n");
  EXPECT_EQ(probe.ask("hud", "invokeNative('set_desktop_restore', {show: true})"), json(nullptr));
  EXPECT_EQ(fs::read_symlink(desktop / "Velmora AI.desktop"), entry);
  probe.send("restore");
  EXPECT_TRUE(wait_until([&] { return !fs::is_symlink(desktop / "Velmora AI.desktop"); }, 10s));

  app_test::write_file(desktop / "Velmora AI.desktop", "mine");
  EXPECT_EQ(probe.ask("hud", "invokeNative('set_desktop_restore', {show: true})"), json(nullptr));
  EXPECT_EQ(probe.ask("hud", "invokeNative('set_desktop_restore', {show: false})"), json(nullptr));
  EXPECT_FALSE(fs::is_symlink(desktop / "Velmora AI.desktop"));
  EXPECT_EQ(app_test::read_file(desktop / "Velmora AI.desktop"), "mine");
}

}  // namespace
