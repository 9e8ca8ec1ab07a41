// The real Sonavox under Xvfb, used as a person would: its HUD and transcript panel with their hints
// and places, the panel following the HUD, the Hide button hiding every window while a real file
// where the restore link would go is left alone, and a second launch bringing them all back.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_test_support/process.hpp"
#include "x_desktop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace windows_test;

// One private user: HOME (with a Desktop), XDG folders, the runtime folder of the single-instance
// socket. No daemon or engine: their supervisors retry quietly in the background.
class User {
 public:
  User() {
    for (auto sub : {"home/Desktop", "data", "config", "cache", "run"}) fs::create_directories(m_dir / sub);
    fs::permissions(m_dir / "run", fs::perms::owner_all);
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto name = entry.substr(0, entry.find('='));
      if (name == "HOME" || name.starts_with("XDG_") || name.starts_with("OD_") || name.starts_with("SVC_")) continue;
      m_env.push_back(entry);
    }
    for (auto [name, sub] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                             {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}})
      m_env.push_back(std::string(name) + "=" + (m_dir / sub).string());
    m_env.push_back("XDG_DATA_DIRS=" + (m_dir / "none").string());
    for (auto extra : {"NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "SIDECAR_CMD=/bin/false"}) m_env.emplace_back(extra);
  }
  ~User() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }

  void start() {
    std::vector<char*> argv{const_cast<char*>(SONAVOX_EXE), nullptr}, envp;
    for (auto& e : m_env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto log = (m_dir / "out.txt").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_EQ(::posix_spawn(&m_pid, SONAVOX_EXE, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // SIGTERM and the exit status (-1 when it had to be killed).
  int stop() {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    bool ended = wait_until([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, 40s);
    if (!ended) return -1;
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::vector<std::string>& env() const { return m_env; }
  fs::path operator/(const fs::path& sub) const { return m_dir / sub; }
  std::string log() const { return app_test::read_file(m_dir / "out.txt") + app_test::read_file(hud_log()); }
  fs::path hud_log() const { return m_dir / "data/com.sonavox.app/logs/hud.log"; }

 private:
  app_test::TempDir m_dir;
  std::vector<std::string> m_env;
  pid_t m_pid = -1;
};

TEST(SonavoxWindows, HudAndPanelHideThroughTheToolbarAndComeBackOnASecondLaunch) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/desktop-env)";
  XClient x;
  ASSERT_TRUE(x.open());
  User user;
  // Where the restore link would go, the user keeps a file of that name.
  app_test::write_file(user / "home/Desktop/Velmora AI", "my notes");
  user.start();

  // Shown after setup, the HUD snaps under the camera on its first launch; the panel sits on its left.
  auto placed = [&](const std::string& role, int left, int top, int width, int height) {
    auto g = x.geometry_of(role);
    return g && g->viewable && g->x == left && g->y == top && g->width == width && g->height == height;
  };
  ASSERT_TRUE(wait_until([&] { return placed("hud", 640, 8, 640, 734); }, 60s)) << user.log();
  ASSERT_TRUE(wait_until([&] { return placed("transcript", 260, 8, 380, 367); }, 20s)) << user.log();
  auto hud = x.by_role("hud").value();
  EXPECT_NE(xprop(hud, "WM_CLASS").find("\"Sonavox\", \"Sonavox\""), std::string::npos);
  auto state = xprop(hud, "_NET_WM_STATE");
  for (auto hint : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR"})
    EXPECT_NE(state.find(hint), std::string::npos) << hint << " in " << state;
  EXPECT_NE(xprop(hud, "_SONAVOX_CAPTURE_EXCLUDED").find("= 1"), std::string::npos);
  EXPECT_NE(user.log().find("[hud-fullscreen] promoted-to-panel=true level=1000 behavior=0x151 styleMask=0x8088 "
                            "hidesOnDeactivate=false sharingType=1 (0=none//stealth-ok)"),
            std::string::npos)
      << user.log();

  run("xdotool windowmove " + std::to_string(hud) + " 700 100");
  EXPECT_TRUE(wait_until([&] { return placed("transcript", 320, 100, 380, 367); }, 10s));

  // The Hide button is the second from the right of the one-row toolbar: 71 pixels from the HUD's
  // right edge, 20 from its bottom (10 px padding, 38 px quit button, 3 px gap, 38 px hide button).
  auto g = x.geometry_of("hud").value();
  ASSERT_TRUE(click_until(g.x + g.width - 71, g.y + g.height - 20,
                          [&] { return !x.viewable("hud") && !x.viewable("transcript"); }))
      << user.log();
  EXPECT_EQ(app_test::read_file(user / "home/Desktop/Velmora AI"), "my notes");
  EXPECT_FALSE(fs::is_symlink(user / "home/Desktop/Velmora AI"));

  auto second = app_test::run_program(SONAVOX_EXE, {}, user.env(), 30s);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(wait_until([&] { return x.viewable("hud") && x.viewable("transcript"); }, 20s)) << user.log();
  EXPECT_EQ(app_test::read_file(user / "home/Desktop/Velmora AI"), "my notes");
  EXPECT_EQ(user.stop(), 0) << user.log();
}

}  // namespace
