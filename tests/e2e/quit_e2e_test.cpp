// Every way out of the real Sonavox ends its whole process tree: the engine stand-in (Bun, started
// through the bundle's `bun` wrapper), sonavoxd and WebKit's helpers. The app runs signed in at the
// back-end stand-in on an Xvfb screen of its own, with its engine and daemon up; then it is quit
// through the page's Quit button clicked as a person clicks it, by the signals a desktop or a
// terminal sends, by closing its windows, or it is killed outright as a crash would end it. Nothing
// it started may be left running afterwards.
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include "page_driver/page_driver.hpp"
#include "signed_in.hpp"
#include "x_desktop.hpp"  // last: Xlib's macros

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace windows_test;
using nlohmann::json;

enum class Way { quit_clicked, terminated, interrupted, windows_closed, killed };

struct WayOut {
  const char* name;
  Way way;
  process::ExitStatus status;  // how the app itself ends
};

const WayOut kWaysOut[] = {
    {"QuitClickedInThePage", Way::quit_clicked, {0, 0}},
    {"Terminated", Way::terminated, {0, 0}},
    {"Interrupted", Way::interrupted, {0, 0}},
    {"WindowsClosed", Way::windows_closed, {0, 0}},
    // A crash of the app: its children cannot be stopped by it, they must end by themselves.
    {"Killed", Way::killed, {-1, SIGKILL}},
};

void PrintTo(const WayOut& way, std::ostream* out) { *out << way.name; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string describe(const std::vector<e2e::ProcessSeen>& processes) {
  std::string out;
  for (const auto& p : processes) out += p.name + " (" + std::to_string(p.pid) + ") ";
  return out;
}

class Quit : public ::testing::TestWithParam<WayOut> {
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
    app.emplace(backend.env({{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(inspector)}}),
                backend.prepare());
    ASSERT_EQ(app->error(), "");
    auto [engine, daemon] = app->wait_for_children(90s);
    ASSERT_TRUE(engine) << "the engine stand-in did not start\n" << hud_log();
    ASSERT_TRUE(daemon) << "the daemon did not start\n" << hud_log();
    auto attached = e2e::PageDriver::attach(inspector, 90s);
    ASSERT_TRUE(attached) << attached.error();
    page = std::move(*attached);
  }

  void TearDown() override {
    if (HasFailure() && app) std::cerr << "--- hud.log ---\n" << hud_log();
  }

  std::string hud_log() const { return read_text(app->root() / "home/.local/share/com.sonavox.app/logs/hud.log"); }

  json eval(const std::string& expression) {
    auto value = page->evaluate(expression);
    return value ? *value : json("evaluate failed: " + value.error());
  }

  bool app_ended() {
    auto ended = app->child().has_exited();
    return !ended || *ended;
  }

  // The centre of the page's Quit button on the screen, once the HUD shows it on top of everything
  // else in the page (no sign-in or system-check screen over it).
  std::optional<std::pair<int, int>> quit_button_on_screen() {
    auto centre = eval(R"(((b) => {
      if (!b || !b.getClientRects().length) return null;
      const r = b.getBoundingClientRect(), x = r.x + r.width / 2, y = r.y + r.height / 2;
      const top = document.elementFromPoint(x, y);
      return top && top.closest('#quitBtn') ? [x, y] : null;
    })(byId('quitBtn')))");
    auto hud = x->geometry_of("hud");
    if (!centre.is_array() || !hud || !hud->viewable) return std::nullopt;
    return std::pair{hud->x + static_cast<int>(centre[0].get<double>()),
                     hud->y + static_cast<int>(centre[1].get<double>())};
  }

  void click_quit() {
    std::optional<std::pair<int, int>> at;
    ASSERT_TRUE(wait_until([&] { return (at = quit_button_on_screen()).has_value(); }, 60s))
        << "the HUD never showed its Quit button: " << eval("logBuffer.slice(-30).map((e) => e.level + ' ' + e.text)");
    // The HUD may still be settling into place: each attempt reads the button's place afresh.
    for (int attempt = 0; attempt < 3 && !app_ended(); ++attempt) {
      if (auto now = quit_button_on_screen()) at = now;
      move_to(at->first, at->second);
      // WebKit drops a press that arrives while its web process still handles the move before it.
      wait_until([&] { return eval("byId('quitBtn').matches(':hover')") == true; }, 8s);
      run("xdotool click 1");
      if (wait_until([&] { return app_ended(); }, 8s)) return;
    }
  }

  void leave(Way way) {
    switch (way) {
      case Way::quit_clicked: return click_quit();
      case Way::terminated: (void)app->child().kill(SIGTERM); return;
      case Way::interrupted: (void)app->child().kill(SIGINT); return;
      case Way::windows_closed: ASSERT_GT(x->close_windows_of_class("Sonavox"), 0); return;
      case Way::killed: (void)app->child().kill(SIGKILL); return;
    }
  }

  PrivateDisplay screen;
  std::optional<sidecar_test::ScopedEnv> display;
  std::optional<XClient> x;
  e2e::SignedInBackEnd backend;
  std::optional<e2e::AppUnderTest> app;
  std::unique_ptr<e2e::PageDriver> page;
};

TEST_P(Quit, LeavesNoProcessOfTheAppBehind) {
  const auto& way = GetParam();
  // Orphans of the app come to this process rather than to init, so that one the app started
  // after the snapshot below is seen too.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int app_pid = app->child().pid();
  auto ours_before = e2e::process_tree(::getpid());
  auto tree = e2e::process_tree(app_pid);
  for (const char* name : {"bun", "sonavoxd"})
    ASSERT_TRUE(std::any_of(tree.begin(), tree.end(), [&](const auto& p) { return p.name == name; }))
        << name << " is not in the app's tree: " << describe(tree);

  leave(way.way);
  auto ended = app->child().wait_for(60s, 50ms);
  ASSERT_TRUE(ended && *ended) << way.name << ": the app did not end";
  EXPECT_EQ(**ended, way.status) << "code " << (*ended)->code << ", signal " << (*ended)->signal;

  // What now runs of the app's tree: the processes seen before it was asked to go, and any that
  // were reparented here since.
  auto survivors = [&] {
    std::vector<e2e::ProcessSeen> left;
    for (const auto& p : tree)
      if (e2e::still_runs(p)) left.push_back(p);
    for (const auto& p : e2e::process_tree(::getpid())) {
      bool known = std::any_of(ours_before.begin(), ours_before.end(), [&](const auto& q) { return q.pid == p.pid; });
      bool listed = std::any_of(left.begin(), left.end(), [&](const auto& q) { return q.pid == p.pid; });
      if (!known && !listed && p.pid != app_pid) left.push_back(p);
    }
    return left;
  };
  // Children stopped by the app are gone when it exits; those of a killed app end on their own,
  // within moments.
  std::vector<e2e::ProcessSeen> left;
  wait_until([&] { return (left = survivors()).empty(); }, 10s);
  EXPECT_TRUE(left.empty()) << way.name << " left running: " << describe(left);
  for (const auto& p : left) (void)process::signal_pid(p.pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(WaysOut, Quit, ::testing::ValuesIn(kWaysOut),
                         [](const auto& way) { return std::string(way.param.name); });

}  // namespace
