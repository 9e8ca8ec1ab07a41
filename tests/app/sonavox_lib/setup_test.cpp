/*
 * Runs the app's setup on a fake shell and checks what it starts, in which order, and how it ends
 * when a step fails. Recorded supplies replacement services that write trace steps of their own,
 * so a single stderr capture shows setup's lines and the service calls interleaved, and
 * trace_steps reduces them to strings that can be compared. Further tests emit events after setup
 * to exercise the listeners it registered. The last test uses the real services in a child
 * process, because they redirect output and fill process-wide state.
 */
#include "sonavox_lib/setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "boot_trace/boot_trace.hpp"
#include "overrides/overrides.hpp"
#include "recording_handles.hpp"
#include "shell/testing/fake_app.hpp"
#include "trace_capture.hpp"

namespace {

using shell::testing::FakeApp;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

using sonavox_lib::SetupServices;
template <class T>
using Started = SetupServices::Started<T>;

// Goes through the same boot trace as setup's own steps, which is what puts both in one sequence;
// the step shows up in the tests as "svc|" plus the text.
void svc(const std::string& what) { boot_trace::step("svc", what); }

// Every service records itself as a trace step, so the captured trace shows the setup's own steps
// and the services it started in one order.
struct Recorded {
  sonavox_lib_test::CallLog handles;
  // Shared with the detached watchdog thread, which may finish after the test has ended.
  std::shared_ptr<std::promise<void>> watchdog_ran = std::make_shared<std::promise<void>>();
  // URLs handed to the router, kept apart from the trace because they arrive through an event
  // after setup has returned.
  std::vector<std::string> routed;

  // Several of these functions capture this, and the handles they create refer to the log in here,
  // so the Recorded must stay alive and in place while the services or the listeners built on them
  // can still run. Use a fresh one for each setup run: the watchdog's promise can be set just
  // once, and a second set_value would throw.
  sonavox_lib::SetupServices services() {
    sonavox_lib::SetupServices s;
    s.start_heartbeat = [](shell::AppRef) -> std::expected<void, std::string> {
      svc("heartbeat");
      return {};
    };
    s.log_sink = [](const shell::AppHandlePtr&) { svc("log_sink"); };
    s.override_files = [](const std::filesystem::path& dir) { svc("override_files " + dir.filename().string()); };
    s.set_desktop_restore = [](const shell::AppHandlePtr&, bool show) { svc(show ? "restore true" : "restore false"); };
    s.create_engine_token = [] { svc("engine_token"); };
    s.start_update_task = [](shell::AppRef) { svc("update_task"); };
    s.start_daemon_supervisor = [this](const shell::AppHandlePtr&) -> Started<sidecar::SidecarHandle> {
      svc("daemon_supervisor");
      return std::make_shared<sonavox_lib_test::RecordingDaemon>(handles);
    };
    s.spawn_engine_supervisor =
        [this](const shell::AppHandlePtr&,
               std::optional<std::filesystem::path> kb) -> Started<sidecar_zarn::ZarnSidecarHandle> {
      // Keeps the last two parts of the path, so a folder ending in data/kb is recorded as
      // "data/kb" whatever the temporary folder is called; no folder is recorded as "-".
      svc("engine_supervisor " + (kb ? kb->parent_path().filename().string() + "/" + kb->filename().string() : "-"));
      return std::make_shared<sonavox_lib_test::RecordingEngine>(handles);
    };
    s.start_refresh_loop = [](shell::AppRef) { svc("refresh_loop"); };
    s.start_kb_sync_loop = [](shell::AppRef) { svc("kb_sync"); };
    s.protect_hud = [](shell::Window& w) { svc("protect " + w.label()); };
    s.size_hud = [](shell::Window& w) { svc("size " + w.label()); };
    s.register_hud_window_events = [](const shell::AppHandlePtr&, shell::Window& w) { svc("events " + w.label()); };
    s.promote_hud = [](shell::Window& w) { svc("promote " + w.label()); };
    // Runs on its own detached thread: not part of the ordered trace.
    s.device_id_watchdog = [ran = watchdog_ran] { ran->set_value(); };
    s.boot_maintenance = [](std::optional<std::filesystem::path> bundle) {
      svc("maintenance " + (bundle ? bundle->string() : "-"));
    };
    s.spawn_router = [this](shell::AppRef, std::string url) { routed.push_back(url); };
    s.final_hud_settings = [](const shell::AppHandlePtr&, shell::Window& w) { svc("final " + w.label()); };
    return s;
  }
};

// The expected order is split into two lists because the optional update task falls between them.
const Strings kOrderAfterOverrides = {
    "setup|region files read; resolving window",
    "svc|restore false",
    "svc|engine_token",
};
// The daemon comes before the engine, and a setup line precedes each service up to the window
// sizing. The window events, promotion, maintenance and final settings have no setup line of their
// own, so they appear as bare svc steps.
const Strings kOrderAfterUpdater = {
    "setup|spawning sonavoxd supervisor",
    "svc|daemon_supervisor",
    "setup|spawning bun sidecar supervisor",
    "svc|engine_supervisor data/kb",
    "setup|spawning refresh_loop on async runtime",
    "svc|refresh_loop",
    "setup|spawning kb_sync loop",
    "svc|kb_sync",
    "setup|content protection",
    "svc|protect hud",
    "setup|sizing window",
    "svc|size hud",
    "svc|events hud",
    "svc|promote hud",
    "svc|maintenance -",
    "svc|final hud",
    "setup|RETURNED",
};

class SetupTest : public testing::Test {
 protected:
  // Setup reads both variables from the process environment, so a value inherited from the caller
  // or left by an earlier test would add steps. TearDown clears them again for the same reason.
  void SetUp() override {
    ::unsetenv("OD_TRACE_MAINTHREAD");
    ::unsetenv("SVC_UPDATER_ENABLED");
  }
  void TearDown() override { SetUp(); }
  test_support::TempDir dir;
};

// Goes through unset, near-miss and exact values of the two switches and compares the whole trace,
// so an extra, missing or moved step fails the test.
TEST_F(SetupTest, StepsInOrderWithTheirTraceLines) {
  struct Case {
    const char* heartbeat;  // OD_TRACE_MAINTHREAD
    const char* updater;    // SVC_UPDATER_ENABLED
    bool heartbeat_runs, updater_runs;
  };
  // A switch counts as on for exactly "1". The word true, a trailing blank and "0" all leave the
  // step out.
  const Case cases[] = {
      {nullptr, nullptr, false, false},
      {"true", "true", false, false},
      {"1", "1", true, true},
      {"1 ", "0", false, false},
  };
  for (const auto& c : cases) {
    // A std::string must not be built from a null pointer, so an unset variable is shown as "-".
    SCOPED_TRACE(std::string(c.heartbeat ? c.heartbeat : "-") + " / " + (c.updater ? c.updater : "-"));
    if (c.heartbeat) ::setenv("OD_TRACE_MAINTHREAD", c.heartbeat, 1); else ::unsetenv("OD_TRACE_MAINTHREAD");
    if (c.updater) ::setenv("SVC_UPDATER_ENABLED", c.updater, 1); else ::unsetenv("SVC_UPDATER_ENABLED");
    auto app = std::make_shared<FakeApp>(dir.path());
    app->add_window("hud");
    Recorded recorded;
    testing::internal::CaptureStderr();
    auto result = sonavox_lib::setup(app, recorded.services());
    // The capture ends before the result is asserted, so a failure message reaches the real
    // stderr.
    auto steps = sonavox_lib_test::trace_steps(testing::internal::GetCapturedStderr());
    ASSERT_TRUE(result) << result.error();

    // Builds the expected trace around the optional steps. With both switches off it is 1 + 2 + 3
    // + 17 = 23 steps; with both on, the heartbeat comes second and the update task right after
    // the engine token, which makes 25.
    Strings want{"setup|entered"};
    if (c.heartbeat_runs) want.push_back("svc|heartbeat");
    want.insert(want.end(), {"svc|log_sink", "svc|override_files data"});
    want.insert(want.end(), kOrderAfterOverrides.begin(), kOrderAfterOverrides.end());
    if (c.updater_runs) want.push_back("svc|update_task");
    want.insert(want.end(), kOrderAfterUpdater.begin(), kOrderAfterUpdater.end());
    EXPECT_EQ(steps, want);

    // The watchdog runs on a detached thread and may still be pending when setup returns, so the
    // test waits for it instead of looking for it in the trace.
    EXPECT_EQ(recorded.watchdog_ran->get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(app->try_state<sidecar::SidecarHandle>());
    EXPECT_TRUE(app->try_state<sidecar_zarn::ZarnSidecarHandle>());
  }
}

// A window with another label does not satisfy setup. The log sink and the override files are
// handled before the window lookup, so they still appear, but no supervisor is started and no
// handle is stored in the app.
TEST_F(SetupTest, NoHudWindowStopsBeforeAnythingStarts) {
  auto app = std::make_shared<FakeApp>(dir.path());
  app->add_window("transcript");
  Recorded recorded;
  testing::internal::CaptureStderr();
  auto result = sonavox_lib::setup(app, recorded.services());
  auto steps = sonavox_lib_test::trace_steps(testing::internal::GetCapturedStderr());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "hud window missing");
  EXPECT_EQ(steps, (Strings{"setup|entered", "svc|log_sink", "svc|override_files data",
                            "setup|region files read; resolving window"}));
  EXPECT_FALSE(app->try_state<sidecar::SidecarHandle>());
  EXPECT_FALSE(app->try_state<sidecar_zarn::ZarnSidecarHandle>());
}

// Without a data folder setup still succeeds: the override step is left out and the engine
// supervisor is started with no folder, recorded as "-".
TEST_F(SetupTest, NoLocalDataFolderSkipsOverridesAndKbFolder) {
  auto app = std::make_shared<FakeApp>();  // no folders at all
  app->add_window("hud");
  Recorded recorded;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(sonavox_lib::setup(app, recorded.services()));
  auto steps = sonavox_lib_test::trace_steps(testing::internal::GetCapturedStderr());
  EXPECT_EQ(std::ranges::count(steps, "svc|override_files data"), 0);
  EXPECT_EQ(std::ranges::count(steps, "svc|engine_supervisor -"), 1);
}

// An error from the heartbeat service is passed on by setup with its text unchanged. The variable
// has to be "1" here, or the failing service would never be called.
TEST_F(SetupTest, HeartbeatThatCannotStartStopsTheProgram) {
  ::setenv("OD_TRACE_MAINTHREAD", "1", 1);
  auto app = std::make_shared<FakeApp>(dir.path());
  app->add_window("hud");
  Recorded recorded;
  auto services = recorded.services();
  services.start_heartbeat = [](shell::AppRef) -> std::expected<void, std::string> {
    return std::unexpected(std::string("failed to spawn thread: Resource temporarily unavailable"));
  };
  testing::internal::CaptureStderr();
  auto result = sonavox_lib::setup(app, services);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "failed to spawn thread: Resource temporarily unavailable");
}

// A supervisor whose thread cannot be created ends start-up the way every fatal setup failure
// does: the text on stderr and an exit through the event loop with 101 (so the run-event handler
// still stops the daemon when only the engine's thread failed), never an exception out of the loop.
TEST_F(SetupTest, SupervisorThreadThatCannotStartEndsTheAppWith101) {
  const std::string failure = "failed to spawn thread: Resource temporarily unavailable";
  // Fails one supervisor per round, the daemon's first and then the engine's, while the other
  // keeps its recording version.
  for (bool daemon_fails : {true, false}) {
    SCOPED_TRACE(daemon_fails ? "daemon supervisor" : "engine supervisor");
    auto app = std::make_shared<FakeApp>(dir.path());
    app->add_window("hud");
    Recorded recorded;
    auto services = recorded.services();
    if (daemon_fails)
      services.start_daemon_supervisor =
          [&](const shell::AppHandlePtr&) -> SetupServices::Started<sidecar::SidecarHandle> {
        return std::unexpected(failure);
      };
    else
      services.spawn_engine_supervisor = [&](const shell::AppHandlePtr&, std::optional<std::filesystem::path>)
          -> SetupServices::Started<sidecar_zarn::ZarnSidecarHandle> { return std::unexpected(failure); };
    testing::internal::CaptureStderr();
    // The fake app records the exit code instead of ending the process, so the call returns and
    // the outcome can be checked.
    sonavox_lib::setup_or_exit(app, services);
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(failure + "\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("RETURNED"), std::string::npos) << err;
    EXPECT_EQ(app->exit_code, 101);
    // The daemon is started first, so its handle is already stored when the engine fails. When the
    // daemon itself fails, neither handle is there.
    EXPECT_EQ(app->try_state<sidecar::SidecarHandle>() != nullptr, !daemon_fails);
    EXPECT_FALSE(app->try_state<sidecar_zarn::ZarnSidecarHandle>());
  }
}

// Both session events must call restart_for_session_change and not the plain restart, once per
// event. An opened URL goes to the router and is emitted again as deep-link-received.
TEST_F(SetupTest, ListenersRestartTheEngineAndRouteOpenedUrls) {
  auto app = std::make_shared<FakeApp>(dir.path());
  app->add_window("hud");
  Recorded recorded;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(sonavox_lib::setup(app, recorded.services()));
  testing::internal::GetCapturedStderr();

  // A second capture leaves out setup's own trace, so the text below can be compared in full.
  testing::internal::CaptureStderr();
  app->emit("auth-changed", nullptr);
  app->emit("token-refreshed", nullptr);
  app->emit("deep-link://new-url", base::Json{"sonavox://auth-callback?code=c&state=s"});
  auto err = testing::internal::GetCapturedStderr();
  // The log shows the length of each query value in place of the value: code=c becomes code=<1>.
  // The router still gets the full URL, as checked below.
  EXPECT_EQ(err,
            "[auth] auth-changed → restarting zarn-copilot for fresh JWT\n"
            "[auth] token-refreshed → restarting zarn-copilot for fresh JWT\n"
            "[deep-link] received: sonavox://auth-callback?code=<1>&state=<1>\n");
  EXPECT_EQ(recorded.handles.get(),
            (Strings{"engine.restart_for_session_change", "engine.restart_for_session_change"}));
  EXPECT_EQ(recorded.routed, Strings{"sonavox://auth-callback?code=c&state=s"});
  EXPECT_EQ(app->emitted("deep-link-received").size(), 1u);
}

// A null handle inside a successful result is not an error: setup completes, and a later
// auth-changed event neither restarts anything nor logs a line.
TEST_F(SetupTest, EngineListenersWithoutEngineHandleDoNothing) {
  auto app = std::make_shared<FakeApp>(dir.path());
  app->add_window("hud");
  Recorded recorded;
  auto services = recorded.services();
  services.spawn_engine_supervisor = [](const shell::AppHandlePtr&, std::optional<std::filesystem::path>)
      -> SetupServices::Started<sidecar_zarn::ZarnSidecarHandle> { return nullptr; };
  testing::internal::CaptureStderr();
  ASSERT_TRUE(sonavox_lib::setup(app, services));
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  app->emit("auth-changed", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The real services end to end on the fake shell, in a child process: the log sink really
// redirects, the override cells are really filled, and the HUD gets its real window steps.
TEST_F(SetupTest, RealServicesOnTheFakeShell) {
  // The trailing newline must not end up in the override. Of the two gates, SPECULATE is accepted
  // and NOPE is dropped with a log line, which is why the child expects a single pair.
  test_support::write_file(dir / "data/endpoint.txt", "https://override.example/\n");
  test_support::write_file(dir / "data/gates.txt", "SPECULATE=0\nNOPE=1\n");
  std::shared_ptr<shell::testing::FakeWindow> hud;
  auto r = test_support::run_in_child([&] {
    ::setenv("HOME", dir.path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("VELMORA_PROXY_URL");
    // Comes after HOME is set and XDG_DATA_HOME is cleared, so the trace file lands under
    // .local/share in the temporary home, where the parent reads it.
    boot_trace::init();
    auto app = std::make_shared<FakeApp>(dir.path());
    hud = app->add_window("hud");
    auto result = sonavox_lib::setup(app, sonavox_lib::default_setup_services());
    // Each check in the child has its own return value, 2 to 6, so the status seen by the parent
    // tells which one failed; 0 means all held.
    if (!result) return 2;
    if (*auth::ENDPOINT_OVERRIDE.get() != "https://override.example") return 3;
    if (*auth::GATE_OVERRIDES.get() != auth::GatePairs{{"SPECULATE", "0"}}) return 4;
    auto calls = hud->calls();
    // The calls are compared as a full ordered list: protection comes before sizing, and sizing
    // before the promotion to a panel.
    const Strings want{"content_protected:1", "current_monitor",  "set_size",       "promote_to_panel", "panel_state",
                       "panel_state",         "all_workspaces:1", "skip_taskbar:1", "title_bar:overlay"};
    if (calls != want) return 5;
    if (!app->try_state<sidecar::SidecarHandle>() || !app->try_state<sidecar_zarn::ZarnSidecarHandle>()) return 6;
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  // Everything after the log-sink step went to hud.log, nothing to the original streams.
  auto log = test_support::read_file(dir / "data/logs/hud.log");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("[logsink]"), std::string::npos);
  EXPECT_NE(log.find("[logsink] capturing stdout+stderr → "), std::string::npos) << log;
  EXPECT_NE(log.find("[endpoint] override from "), std::string::npos) << log;
  EXPECT_NE(log.find("[gates] IGNORED NOPE from "), std::string::npos) << log;
  EXPECT_NE(log.find("[hud] sized to 640x612 logical (screen 1440x900, scale 2)"), std::string::npos) << log;
  auto trace = test_support::read_file(dir / ".local/share/com.sonavox.app/logs/boot-trace.log");
  // An empty input gives an empty list of the right type, to be filled from the trace file.
  auto steps = sonavox_lib_test::trace_steps("");
  // Cuts each line just after "ms  ", four characters, which drops the elapsed time but keeps the
  // padding of the phase. The steps therefore read "setup", ten blanks and the detail, not
  // "setup|entered" as in the other tests.
  for (const auto& line : test_support::lines_of(trace)) steps.push_back(line.substr(line.find("ms  ") + 4));
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), "setup          entered");
  EXPECT_EQ(steps.back(), "setup          RETURNED");
}

}  // namespace
