#include "sidecar_zarn/supervisor.hpp"

#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "sidecar_test/support.hpp"
#include "sidecar_zarn/health.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::testing::FakeApp;
using sidecar_test::payloads;

struct Harness {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<sidecar_zarn::ZarnCells> cells = std::make_shared<sidecar_zarn::ZarnCells>();
  std::shared_ptr<sidecar_test::RecordingSleeper> sleeper = std::make_shared<sidecar_test::RecordingSleeper>();
  std::shared_ptr<std::atomic<int>> launches = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);

  // `signed_in_from`: the pass from which the keychain holds a token. `steps`: the fake engine's
  // script, or a failure for every launch when empty. The run stops after `max_launches`.
  sidecar_zarn::EngineDeps deps(std::vector<std::string> steps, int max_launches, int signed_in_from = 0) {
    sidecar_zarn::EngineDeps d;
    d.stage = [] { return std::optional<fs::path>{}; };
    d.user_id = [] { return std::optional<std::string>{}; };
    d.build_env = [b = builds, signed_in_from](auto&, auto&, auto&) {
      process::EnvList env{{"RAG_ENABLED", "1"}};
      if ((*b)++ >= signed_in_from) env.emplace_back("VELMORA_DEVICE_TOKEN", "jwt");
      return env;
    };
    d.launch = [=, c = cells, n = launches](process::EnvList) -> std::expected<process::Child, std::string> {
      if ((*n)++ >= max_launches) {
        std::lock_guard lock(c->stop_mutex);
        c->stop = true;
        return std::unexpected(std::string("script over"));
      }
      if (steps.empty()) return std::unexpected(std::string("spawn bun: No such file or directory"));
      return process::spawn({sidecar_test::fake_daemon(), steps, {}, std::nullopt, process::Stdio::null});
    };
    d.sleep = [s = sleeper](std::chrono::milliseconds ms) { (*s)(ms); };
    d.healthcheck = [] {};
    return d;
  }
  std::vector<std::string> events() const { return payloads(*app, "zarn-sidecar-event"); }
};

std::vector<std::chrono::milliseconds> ms(std::initializer_list<int> values) {
  std::vector<std::chrono::milliseconds> out;
  for (int v : values) out.emplace_back(v);
  return out;
}

TEST(EngineSupervisor, WaitsForASignedInUserBeforeLaunching) {
  Harness h;
  sidecar_zarn::supervise_engine(h.app, h.cells, h.deps({"exit:0"}, 0, 2));
  EXPECT_EQ(h.builds->load(), 3);
  EXPECT_EQ(h.launches->load(), 1);  // the one that ended the script
  EXPECT_EQ(h.sleeper->waits(), ms({3000, 3000}));
}

TEST(EngineSupervisor, FiveFastExitsGiveUp) {
  Harness h;
  sidecar_zarn::supervise_engine(h.app, h.cells, h.deps({"stderr:3", "exit:1"}, 9));
  EXPECT_EQ(h.launches->load(), 5);
  auto events = h.events();
  EXPECT_EQ(sidecar_test::count_containing(events, R"({"type":"zarn_sidecar_exit","code":1})"), 5u);
  EXPECT_EQ(sidecar_test::count_containing(events, "too_many_fast_exits"), 1u);
  EXPECT_EQ(h.sleeper->waits(), ms({500, 500, 500, 500}));
}

TEST(EngineSupervisor, TenSpawnFailuresGiveUp) {
  Harness h;
  sidecar_zarn::supervise_engine(h.app, h.cells, h.deps({}, 20));
  EXPECT_EQ(h.launches->load(), 10);
  auto events = h.events();
  EXPECT_EQ(events.front(),
            R"({"type":"error","component":"zarn_sidecar_spawn","message":"spawn bun: No such file or directory"})");
  EXPECT_EQ(events.back(), R"({"type":"zarn_sidecar_permanently_dead","reason":"too_many_spawn_fails"})");
  EXPECT_EQ(h.sleeper->waits(), ms({500, 1000, 2000, 4000, 8000, 10000, 10000, 10000, 10000}));
}

TEST(EngineSupervisor, RestartKillsByPidAndShutdownStopsTheLoop) {
  Harness h;
  sidecar_zarn::EngineHandle handle(h.cells);
  std::thread loop(sidecar_zarn::supervise_engine, h.app, h.cells, h.deps({"forever"}, 5));
  // Restart while the supervisor waits on the engine (it has taken the child back from the cell);
  // a restart in the moment before that takes the child itself and no exit is reported.
  auto waiting = [&] {
    std::lock_guard lock(h.cells->child_mutex);
    return h.cells->pid.load() != 0 && !h.cells->child.has_value();
  };
  ASSERT_TRUE(sidecar_test::wait_until(waiting));
  auto first = static_cast<int>(h.cells->pid.load());
  handle.restart();
  ASSERT_TRUE(sidecar_test::wait_until([&] { return h.launches->load() == 2 && waiting(); }));
  EXPECT_FALSE(sidecar_test::process_alive(first));
  EXPECT_EQ(h.events(), (std::vector<std::string>{R"({"type":"zarn_sidecar_exit","code":-1})"}));
  auto second = static_cast<int>(h.cells->pid.load());
  handle.shutdown();
  loop.join();
  EXPECT_FALSE(sidecar_test::process_alive(second));
  EXPECT_EQ(h.launches->load(), 2);
  EXPECT_EQ(sidecar_test::count_containing(h.events(), R"({"type":"zarn_sidecar_exit","code":-1})"), 2u);
  EXPECT_EQ(h.cells->pid.load(), 0u);
  handle.restart();  // nothing runs: only the "no live child" line
  EXPECT_EQ(h.sleeper->waits(), ms({500}));
}

// A token refresh restarts the engine twice over: the native listener asks, and the page asks
// again on the same event. The page's ask while that restart is under way, or moments after its
// engine started, is the same restart: one refresh, one new engine. Another session change is a
// restart of its own, however soon it comes; so is the page's ask once the moment has passed.
TEST(EngineSupervisor, ThePagesRepeatOfASessionRestartRestartsNothing) {
  Harness h;
  h.cells->restart_window = 1h;  // "moments" however slowly this machine runs the test
  sidecar_zarn::EngineHandle handle(h.cells);
  sidecar_test::CapturedStderr err;
  std::thread loop(sidecar_zarn::supervise_engine, h.app, h.cells, h.deps({"forever"}, 5));
  auto waiting = [&] {
    std::lock_guard lock(h.cells->child_mutex);
    return h.cells->pid.load() != 0 && !h.cells->child.has_value();
  };
  auto killed = [&] { return sidecar_test::occurrences(err.text(), "[zarn-sidecar] restart: killed via"); };
  auto joined = [&] {
    return sidecar_test::occurrences(err.text(), "[zarn-sidecar] restart: joined the session change's restart");
  };
  ASSERT_TRUE(sidecar_test::wait_until(waiting));
  auto first = static_cast<int>(h.cells->pid.load());
  handle.restart_for_session_change();
  handle.restart();  // the page, while the engine is being replaced
  ASSERT_TRUE(sidecar_test::wait_until([&] { return h.launches->load() == 2 && waiting(); }));
  auto second = static_cast<int>(h.cells->pid.load());
  handle.restart();  // the page, once the new engine runs
  EXPECT_EQ(killed(), 1u) << err.text();
  EXPECT_EQ(joined(), 2u) << err.text();
  EXPECT_FALSE(sidecar_test::process_alive(first));
  EXPECT_TRUE(sidecar_test::process_alive(second));

  handle.restart_for_session_change();  // the next refresh, however soon
  ASSERT_TRUE(sidecar_test::wait_until([&] { return h.launches->load() == 3 && waiting(); }));
  EXPECT_FALSE(sidecar_test::process_alive(second));
  auto third = static_cast<int>(h.cells->pid.load());
  h.cells->restart_window = 0ms;
  handle.restart();  // the page on its own account, after the moment
  ASSERT_TRUE(sidecar_test::wait_until([&] { return h.launches->load() == 4 && waiting(); }));
  EXPECT_FALSE(sidecar_test::process_alive(third));
  EXPECT_EQ(killed(), 3u);
  EXPECT_EQ(joined(), 2u);
  handle.shutdown();
  loop.join();
  EXPECT_EQ(sidecar_test::count_containing(h.events(), R"({"type":"zarn_sidecar_exit","code":-1})"), 4u);
}

// A sign-in stores the new session and then asks for a restart, which finds no engine: the engine
// the supervisor is about to launch from that session is the restart's, and the page's repeat of
// it leaves it running. A sign-out right after is a restart of its own.
TEST(EngineSupervisor, TheEngineASignInStartsServesThePagesRepeat) {
  Harness h;
  h.cells->restart_window = 1h;
  sidecar_zarn::EngineHandle handle(h.cells);
  sidecar_test::CapturedStderr err;
  auto killed = [&] { return sidecar_test::occurrences(err.text(), "[zarn-sidecar] restart: killed via"); };
  auto reading = std::make_shared<std::promise<void>>();
  auto read_on = std::make_shared<std::promise<void>>();
  auto deps = h.deps({"forever"}, 5);
  // The first pass holds while it reads the keychain, as it does when the sign-in's event comes.
  deps.build_env = [reading, held = read_on->get_future().share(), first = true](auto&, auto&, auto&) mutable {
    if (std::exchange(first, false)) {
      reading->set_value();
      (void)held.wait_for(20s);
    }
    return process::EnvList{{"VELMORA_DEVICE_TOKEN", "jwt"}};
  };
  std::thread loop(sidecar_zarn::supervise_engine, h.app, h.cells, std::move(deps));
  ASSERT_EQ(reading->get_future().wait_for(20s), std::future_status::ready);
  handle.restart_for_session_change();  // auth-changed: no engine yet
  read_on->set_value();
  ASSERT_TRUE(sidecar_test::wait_until([&] { return h.cells->pid.load() != 0; }));
  auto engine = static_cast<int>(h.cells->pid.load());
  handle.restart();  // the page's repeat
  EXPECT_EQ(killed(), 0u) << err.text();
  EXPECT_TRUE(sidecar_test::process_alive(engine));

  handle.restart_for_session_change();  // the sign-out
  EXPECT_EQ(killed(), 1u) << err.text();
  ASSERT_TRUE(sidecar_test::wait_until([&] { return h.launches->load() == 2; }));
  EXPECT_FALSE(sidecar_test::process_alive(engine));
  handle.shutdown();
  loop.join();
}

TEST(KbTiers, EachTierOnlyWithItsEmbeddings) {
  test_support::TempDir dir;
  auto make = [&](const std::string& tier) {
    fs::create_directories(dir / "kb" / tier);
    std::ofstream(dir / "kb" / tier / "embeddings.bin") << "x";
  };
  make("u1");
  make("_common");
  fs::create_directories(dir / "kb/u2");
  struct Case {
    std::optional<std::string> user;
    bool personal;
  };
  for (auto& c : std::vector<Case>{{"u1", true},
                                   {"u2", false},
                                   {std::nullopt, false},
                                   {"", false},
                                   {"..", false},
                                   {"u1/../u1", false},
                                   {"_common", false}}) {
    auto [personal, common] = sidecar_zarn::kb_tiers(dir / "kb", c.user);
    EXPECT_EQ(personal.has_value(), c.personal) << c.user.value_or("(none)");
    EXPECT_EQ(common, dir / "kb/_common");
  }
  EXPECT_EQ(sidecar_zarn::kb_tiers(std::nullopt, "u1"), (std::pair<std::optional<fs::path>, std::optional<fs::path>>{}));
}

TEST(HealthCheck, ReadyOnceThePortAnswersElseUnhealthy) {
  test_support::TempDir dir;
  {
    // Nothing listens on port 1 of the loopback.
    sidecar_test::ScopedEnv port("ZARN_BUN_PORT", "1");
    auto app = std::make_shared<FakeApp>();
    sidecar_zarn::run_healthcheck(app, 1200ms);
    EXPECT_EQ(payloads(*app, "zarn-sidecar-event"),
              (std::vector<std::string>{R"({"type":"zarn_sidecar_unhealthy","reason":"healthcheck_timeout"})"}));
  }
  auto port_file = dir / "port";
  auto child = process::spawn({sidecar_test::fake_daemon(), {"sleep:700", "listen:0", "port-file:" + port_file.string(), "forever"},
                               {}, std::nullopt, process::Stdio::null, process::Stdio::null, process::Stdio::null});
  ASSERT_TRUE(child);
  // The port is known only once it listens; the check starts before and must wait for it.
  auto app = std::make_shared<FakeApp>();
  ASSERT_TRUE(sidecar_test::wait_until([&] { return fs::exists(port_file); }));
  std::ifstream in(port_file);
  std::string port;
  in >> port;
  sidecar_test::ScopedEnv env("ZARN_BUN_PORT", port);
  sidecar_zarn::run_healthcheck(app, 5s);
  EXPECT_EQ(payloads(*app, "zarn-sidecar-event"), (std::vector<std::string>{R"({"type":"zarn_sidecar_ready"})"}));
  (void)child->kill();
  (void)child->wait();
}

TEST(ForwardZarnLog, BatchesCarryTheStreamWithSortedKeys) {
  auto app = std::make_shared<FakeApp>();
  auto pipe = process::make_pipe();
  std::string text;
  for (int i = 0; i < 100; ++i) text += "l" + std::to_string(i) + "\n";
  text += "tail without line end";
  ASSERT_TRUE(process::write_all(pipe->write.get(), std::as_bytes(std::span(text))));
  pipe->write.reset();
  sidecar_zarn::forward_zarn_log(std::move(pipe->read), "err", app);
  auto events = payloads(*app, "zarn-sidecar-event");
  std::vector<std::size_t> sizes;
  for (auto& e : events) {
    EXPECT_TRUE(e.starts_with(R"({"lines":[)")) << e;
    EXPECT_TRUE(e.ends_with(R"(],"stream":"err","type":"zarn_daemon_log_batch"})")) << e;
    sizes.push_back(nlohmann::json::parse(e)["lines"].size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32, 32, 32, 5}));
  EXPECT_NE(events.back().find("tail without line end"), std::string::npos);
}

}  // namespace
