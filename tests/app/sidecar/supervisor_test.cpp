#include "sidecar/supervisor.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <latch>
#include <thread>

#include "sidecar_test/support.hpp"

namespace {

using namespace std::chrono_literals;
using shell::testing::FakeApp;
using sidecar_test::payloads;

process::Child fake_child(std::vector<std::string> steps) {
  auto child = process::spawn({sidecar_test::fake_daemon(), std::move(steps), {}, std::nullopt});
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

// A launcher that plays a script of outcomes: a failure text, or the fake daemon's steps. When the
// script runs out it stops the supervisor and fails.
struct ScriptedLauncher {
  struct Outcome {
    std::optional<std::string> failure;
    std::vector<std::string> steps;
  };
  std::vector<Outcome> script;
  std::shared_ptr<sidecar::SidecarCells> cells;
  std::shared_ptr<std::atomic<int>> launches = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<int>> pids = std::make_shared<std::vector<int>>();

  std::expected<process::Child, std::string> operator()() {
    int n = (*launches)++;
    if (n >= static_cast<int>(script.size())) {
      std::lock_guard lock(cells->stop_mutex);
      cells->stop = true;
      return std::unexpected(std::string("script over"));
    }
    auto& o = script[static_cast<std::size_t>(n)];
    if (o.failure) return std::unexpected(*o.failure);
    auto child = fake_child(o.steps);
    pids->push_back(child.pid());
    return child;
  }
};

ScriptedLauncher::Outcome fail(std::string text = "spawn fake: nope") { return {std::move(text), {}}; }
ScriptedLauncher::Outcome run(std::vector<std::string> steps) { return {std::nullopt, std::move(steps)}; }

struct Harness {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<sidecar::SidecarCells> cells = std::make_shared<sidecar::SidecarCells>();
  std::shared_ptr<sidecar_test::RecordingSleeper> sleeper = std::make_shared<sidecar_test::RecordingSleeper>();

  sidecar::SupervisorDeps deps(ScriptedLauncher& launcher, std::chrono::milliseconds reap = 10s) {
    launcher.cells = cells;
    return {std::ref(launcher), [s = sleeper](std::chrono::milliseconds d) { (*s)(d); }, reap};
  }
  std::vector<std::string> events() const { return payloads(*app, "sidecar-event"); }
};

std::vector<std::chrono::milliseconds> ms(std::initializer_list<int> values) {
  std::vector<std::chrono::milliseconds> out;
  for (int v : values) out.emplace_back(v);
  return out;
}

TEST(DaemonSupervisor, TenSpawnFailuresBackOffThenGiveUp) {
  Harness h;
  ScriptedLauncher launcher{std::vector<ScriptedLauncher::Outcome>(12, fail())};
  sidecar::supervise_daemon(h.app, h.cells, h.deps(launcher));
  EXPECT_EQ(launcher.launches->load(), 10);
  EXPECT_EQ(h.sleeper->waits(), ms({500, 1000, 2000, 4000, 8000, 10000, 10000, 10000, 10000}));
  auto events = h.events();
  ASSERT_EQ(events.size(), 11u);
  EXPECT_EQ(events[0], R"({"type":"error","component":"sidecar_spawn","message":"spawn fake: nope"})");
  EXPECT_EQ(events.back(), R"({"type":"sidecar_permanently_dead","reason":"too_many_spawn_fails"})");
}

TEST(DaemonSupervisor, BackOffSequenceAcrossRunsAndFailures) {
  // A run resets the spawn-error count and the delay; the wait after a run has already doubled it,
  // so a failure right after a run waits 1000 ms.
  Harness h;
  std::vector<ScriptedLauncher::Outcome> script(9, fail());
  script.push_back(run({"exit:0"}));
  for (int i = 0; i < 8; ++i) script.push_back(fail());  // the end of the script is a ninth
  ScriptedLauncher launcher{script};
  sidecar::supervise_daemon(h.app, h.cells, h.deps(launcher));
  EXPECT_EQ(h.sleeper->waits(), ms({500, 1000, 2000, 4000, 8000, 10000, 10000, 10000, 10000,  // 9 failures
                                    500,                                                      // the run
                                    1000, 2000, 4000, 8000, 10000, 10000, 10000, 10000}));
  auto events = h.events();
  EXPECT_EQ(sidecar_test::count_containing(events, "permanently_dead"), 0u);
  EXPECT_EQ(sidecar_test::count_containing(events, R"({"type":"sidecar_exit","code":0})"), 1u);
}

TEST(DaemonSupervisor, FiveFastExitsGiveUpWithoutASixthLaunch) {
  Harness h;
  ScriptedLauncher launcher{std::vector<ScriptedLauncher::Outcome>(7, run({"exit:3"}))};
  sidecar::supervise_daemon(h.app, h.cells, h.deps(launcher));
  EXPECT_EQ(launcher.launches->load(), 5);
  EXPECT_EQ(h.events(),
            (std::vector<std::string>{R"({"type":"sidecar_exit","code":3})", R"({"type":"sidecar_exit","code":3})",
                                      R"({"type":"sidecar_exit","code":3})", R"({"type":"sidecar_exit","code":3})",
                                      R"({"type":"sidecar_exit","code":3})",
                                      R"({"type":"sidecar_permanently_dead","reason":"too_many_fast_exits"})"}));
  EXPECT_EQ(h.sleeper->waits(), ms({500, 500, 500, 500}));
}

TEST(DaemonSupervisor, FramesAndStderrBatchesAndExitReachTheFrontEnd) {
  Harness h;
  ScriptedLauncher launcher{
      {run({R"(frame:{"type":"ready","version":"t"})", "zero", "stderr:40", "sleep:100", "kill:9"})}};
  sidecar::supervise_daemon(h.app, h.cells, h.deps(launcher));
  // The stderr forwarder runs on its own thread: its batches may come before the frames read from
  // stdout or trail the exit event. Only the frames' own order is defined.
  ASSERT_TRUE(
      sidecar_test::wait_until([&] { return sidecar_test::count_containing(h.events(), "daemon_log_batch") == 2; }));
  auto events = h.events();
  std::vector<std::string> frames;
  for (auto& e : events)
    if (e.find("daemon_log_batch") == std::string::npos) frames.push_back(e);
  // (the launcher's end of script follows as a spawn error)
  frames.resize(std::min<std::size_t>(frames.size(), 3));
  EXPECT_EQ(frames, (std::vector<std::string>{R"({"type":"ready","version":"t"})", "",
                                              R"({"type":"sidecar_exit","code":-1})"}));
  std::vector<std::size_t> batch_sizes;
  for (auto& e : events)
    if (e.find("daemon_log_batch") != std::string::npos) {
      auto parsed = nlohmann::json::parse(e);
      EXPECT_TRUE(e.starts_with(R"({"lines":["line )")) << e;
      EXPECT_TRUE(e.ends_with(R"("],"type":"daemon_log_batch"})")) << e;
      batch_sizes.push_back(parsed["lines"].size());
    }
  EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{32, 8}));
}

TEST(DaemonSupervisor, DaemonThatOutlivesItsOutputIsKilledBeforeTheNextLaunch) {
  Harness h;
  std::optional<bool> first_alive_at_second_launch;
  ScriptedLauncher launcher{{run({"header:1048577", "ignore-term", "forever"})}};
  auto deps = h.deps(launcher, 300ms);
  deps.launch = [&]() -> std::expected<process::Child, std::string> {
    if (*launcher.launches == 1) first_alive_at_second_launch = sidecar_test::process_alive(launcher.pids->front());
    return launcher();
  };
  sidecar::supervise_daemon(h.app, h.cells, deps);
  ASSERT_TRUE(first_alive_at_second_launch.has_value());
  EXPECT_FALSE(*first_alive_at_second_launch);
  EXPECT_EQ(sidecar_test::count_containing(h.events(), R"({"type":"sidecar_exit","code":-1})"), 1u);
}

// The supervisor on a thread of its own; shut down and joined however the test ends, so that a
// failed assertion reports instead of terminating on a joinable thread.
class SupervisorThread {
 public:
  SupervisorThread(Harness& h, sidecar::DaemonHandle& handle, sidecar::SupervisorDeps deps)
      : m_handle(handle), m_thread(sidecar::supervise_daemon, h.app, h.cells, std::move(deps)) {}
  ~SupervisorThread() { stop(); }
  SupervisorThread(const SupervisorThread&) = delete;
  SupervisorThread& operator=(const SupervisorThread&) = delete;

  void stop() {
    if (!m_thread.joinable()) return;
    m_handle.shutdown();
    m_thread.join();
  }

 private:
  sidecar::DaemonHandle& m_handle;
  std::thread m_thread;
};

// Holds the supervisor's back-off before each relaunch until the test lets it go, so that what the
// test does between a daemon's end and the next launch happens there however threads are scheduled.
// A shutdown lets it go too: a test that failed before opening the gate still ends.
sidecar::SupervisorDeps relaunch_after(Harness& h, ScriptedLauncher& launcher, std::latch& gate) {
  auto deps = h.deps(launcher);
  deps.sleep = [s = h.sleeper, cells = h.cells, &gate](std::chrono::milliseconds d) {
    (*s)(d);
    while (!gate.try_wait() && !cells->stopped()) std::this_thread::sleep_for(1ms);
  };
  return deps;
}

TEST(DaemonSupervisor, RestartKillsOnceRelaunchesWithoutAnExitEventAndShutdownEndsIt) {
  Harness h;
  ScriptedLauncher launcher{
      {run({R"(frame:{"type":"ready"})", "forever"}), run({R"(frame:{"type":"ready"})", "forever"}), run({"forever"})}};
  sidecar::DaemonHandle handle(h.cells);
  std::latch relaunch(1);
  SupervisorThread loop(h, handle, relaunch_after(h, launcher, relaunch));
  auto readies = [&] { return sidecar_test::count_containing(h.events(), "ready"); };
  ASSERT_TRUE(sidecar_test::wait_until([&] { return readies() == 1; }));
  int first = launcher.pids->front();
  handle.restart();
  handle.restart();  // before the relaunch: does nothing
  relaunch.count_down();
  EXPECT_FALSE(sidecar_test::process_alive(first));
  ASSERT_TRUE(sidecar_test::wait_until([&] { return readies() == 2; }));
  EXPECT_EQ(launcher.launches->load(), 2);
  EXPECT_EQ(sidecar_test::count_containing(h.events(), "sidecar_exit"), 0u);
  int second = launcher.pids->back();
  loop.stop();
  EXPECT_FALSE(sidecar_test::process_alive(second));
  EXPECT_EQ(launcher.launches->load(), 2);
  EXPECT_FALSE(handle.write_frame("{}"));
}

// A restart asked while no daemon runs (here during the back-off before a relaunch) has nothing to
// kill; the daemon launched next must still restart when asked.
TEST(DaemonSupervisor, ARestartWithNoDaemonRunningLeavesTheNextOneRestartable) {
  Harness h;
  ScriptedLauncher launcher{{run({R"(frame:{"type":"ready"})", "forever"}),
                             run({R"(frame:{"type":"ready"})", "forever"}),
                             run({R"(frame:{"type":"ready"})", "forever"})}};
  sidecar::DaemonHandle handle(h.cells);
  std::latch relaunch(1);
  SupervisorThread loop(h, handle, relaunch_after(h, launcher, relaunch));
  auto readies = [&] { return sidecar_test::count_containing(h.events(), "ready"); };
  ASSERT_TRUE(sidecar_test::wait_until([&] { return readies() == 1; }));
  handle.restart();
  ASSERT_TRUE(sidecar_test::wait_until([&] { return h.sleeper->waits().size() == 1; }));
  handle.restart();  // in the back-off: no daemon to kill
  relaunch.count_down();
  ASSERT_TRUE(sidecar_test::wait_until([&] { return readies() == 2; }));
  int second = launcher.pids->back();
  handle.restart();
  EXPECT_FALSE(sidecar_test::process_alive(second));
  EXPECT_TRUE(sidecar_test::wait_until([&] { return readies() == 3; }));
  EXPECT_EQ(launcher.launches->load(), 3);
}

TEST(DaemonSupervisor, ShutdownDuringBackOffLaunchesNothingMore) {
  Harness h;
  sidecar::DaemonHandle handle(h.cells);
  ScriptedLauncher launcher{std::vector<ScriptedLauncher::Outcome>(5, fail())};
  auto deps = h.deps(launcher);
  deps.sleep = [&](std::chrono::milliseconds) { handle.shutdown(); };
  sidecar::supervise_daemon(h.app, h.cells, deps);
  EXPECT_EQ(launcher.launches->load(), 1);
}

// A shutdown that lands while a daemon is being launched finds none to stop; it returns only once
// the supervisor has stopped the new one, so that the daemon is gone before the engine is stopped.
TEST(DaemonSupervisor, ShutdownDuringALaunchReturnsOnceTheNewDaemonIsGone) {
  Harness h;
  sidecar::DaemonHandle handle(h.cells);
  ScriptedLauncher launcher{{run({R"(frame:{"type":"ready"})", "forever"})}};
  auto deps = h.deps(launcher);
  std::thread quit;
  std::optional<bool> alive_after_shutdown;
  deps.launch = [&]() -> std::expected<process::Child, std::string> {
    auto child = launcher();
    quit = std::thread([&, pid = child->pid()] {
      handle.shutdown();
      alive_after_shutdown = sidecar_test::process_alive(pid);
    });
    EXPECT_TRUE(sidecar_test::wait_until([&] { return h.cells->stopped(); }));
    return child;
  };
  sidecar::supervise_daemon(h.app, h.cells, deps);
  quit.join();
  EXPECT_EQ(alive_after_shutdown, false);
  EXPECT_EQ(launcher.launches->load(), 1);
}

TEST(DaemonSupervisor, WriteToADeadDaemonFailsAndTheAppSurvives) {
  // The app mints the engine token at setup, before any supervisor starts. Minted here on the
  // supervisor's detached thread instead, OpenSSL's per-thread random state would still be held by
  // that thread when the test ends, and LeakSanitizer would report it.
  sidecar_test::ScopedEnv token("ZARN_WS_TOKEN", "test-engine-token");
  sidecar_test::ScopedEnv cmd("SIDECAR_CMD",
                              sidecar_test::fake_daemon() + R"( close-stdin frame:{"type":"ready"} sleep:10000)");
  auto app = std::make_shared<FakeApp>();
  auto handle = sidecar::start_supervisor(app);
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(sidecar_test::wait_until([&] { return !payloads(*app, "sidecar-event").empty(); }));
  auto result = sidecar::sidecar_control("start", std::nullopt, **handle);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "write len: Broken pipe");
  (*handle)->shutdown();
}

// Setup cannot go on without its supervisor: a thread that cannot be created is an error value
// (which setup turns into the app's fatal exit), never an exception out of the main loop.
TEST(DaemonSupervisor, AThreadThatCannotStartIsAnErrorAndLaunchesNothing) {
  Harness h;
  ScriptedLauncher launcher{{run({"forever"})}};
  auto deps = h.deps(launcher);
  deps.start_thread = [](std::move_only_function<void()>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("failed to spawn thread: Resource temporarily unavailable"));
  };
  auto started = sidecar::start_daemon_supervisor(h.app, std::move(deps));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "failed to spawn thread: Resource temporarily unavailable");
  EXPECT_EQ(launcher.launches->load(), 0);
}

// A restart that gives up waiting for the killed daemon still leaves no zombie behind, and the
// next daemon starts only once the killed one has ended.
TEST(DaemonSupervisor, RestartThatGivesUpWaitingLeavesNoZombie) {
  Harness h;
  ScriptedLauncher launcher{
      {run({R"(frame:{"type":"ready"})", "forever"}), run({R"(frame:{"type":"ready"})", "forever"})}};
  sidecar::DaemonHandle handle(h.cells, 0ms);
  std::optional<bool> first_alive_at_second_launch;
  auto deps = h.deps(launcher, 0ms);
  deps.launch = [&]() -> std::expected<process::Child, std::string> {
    if (*launcher.launches == 1) first_alive_at_second_launch = sidecar_test::process_alive(launcher.pids->front());
    return launcher();
  };
  SupervisorThread loop(h, handle, deps);
  auto readies = [&] { return sidecar_test::count_containing(h.events(), "ready"); };
  ASSERT_TRUE(sidecar_test::wait_until([&] { return readies() == 1; }));
  int first = launcher.pids->front();
  handle.restart();
  ASSERT_TRUE(sidecar_test::wait_until([&] { return readies() == 2; }));
  EXPECT_EQ(first_alive_at_second_launch, false);
  auto reaped = [](int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); };
  EXPECT_TRUE(sidecar_test::wait_until([&] { return reaped(first); }, 5s)) << "daemon " << first << " left a zombie";
  int second = launcher.pids->back();
  loop.stop();
  EXPECT_TRUE(sidecar_test::wait_until([&] { return reaped(second); }, 5s)) << "daemon " << second << " left a zombie";
}

struct ResolveCase {
  std::string name;
  std::optional<std::string> sidecar_cmd;
  std::vector<std::string> present;  // files made under the resource folder
  std::string want_program;          // relative to the resource folder unless absolute
  std::vector<std::string> want_args;
  std::string want_error;
};

TEST(ResolveDaemon, CommandOverrideAndResourceLookup) {
  std::vector<ResolveCase> cases{
      {"override with two words", "/opt/d --flag value", {}, "/opt/d", {"--flag", "value"}, ""},
      {"override of blanks", "   ", {"resources/sidecar/sonavoxd"}, "", {}, "SIDECAR_CMD is empty"},
      {"both resource paths: resources/sidecar wins",
       std::nullopt,
       {"resources/sidecar/sonavoxd", "sidecar/sonavoxd"},
       "resources/sidecar/sonavoxd",
       {},
       ""},
      {"second resource path", std::nullopt, {"sidecar/sonavoxd"}, "sidecar/sonavoxd", {}, ""},
      {"missing",
       std::nullopt,
       {},
       "",
       {},
       "audio daemon missing from the app bundle (expected at <resources>/resources/sidecar/sonavoxd)."},
  };
  for (auto& c : cases) {
    test_support::TempDir root;
    auto app = std::make_shared<FakeApp>(root.path());
    for (auto& f : c.present) {
      std::filesystem::create_directories((root / "resources" / f).parent_path());
      std::ofstream(root / "resources" / f) << "#!/bin/sh\n";
    }
    sidecar_test::ScopedEnv cmd("SIDECAR_CMD", c.sidecar_cmd);
    sidecar_test::ScopedEnv port("ZARN_BUN_PORT", "4000");
    sidecar_test::ScopedEnv url("SVC_ZARN_WS_URL", std::nullopt);
    auto got = sidecar::resolve_daemon(app);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().starts_with(c.want_error)) << c.name << ": " << got.error();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    auto want = c.want_program.starts_with('/') ? c.want_program : (root / "resources" / c.want_program).string();
    EXPECT_EQ(got->program, want) << c.name;
    EXPECT_EQ(got->args, c.want_args) << c.name;
    EXPECT_EQ(got->ws_url, "ws://localhost:4000/ws?role=sidecar") << c.name;
  }
}

TEST(ResolveDaemon, EngineAddressFromTheEnvironmentEvenWhenEmpty) {
  sidecar_test::ScopedEnv cmd("SIDECAR_CMD", "/bin/true");
  for (std::string url : {"ws://127.0.0.1:9/ws", ""}) {
    sidecar_test::ScopedEnv env("SVC_ZARN_WS_URL", url);
    EXPECT_EQ(sidecar::resolve_daemon(std::make_shared<FakeApp>())->ws_url, url);
  }
}

}  // namespace
