// The two supervisors driven together against the real programs: the Bun stand-in engine staged
// from its bundle and the real sonavoxd capturing from PulseAudio, with the access token in a real
// gnome-keyring. The app is the in-memory AppHandle, which records every event.
#include <csignal>
#include <deque>
#include <fstream>
#include <gtest/gtest.h>

#include "boot_trace/boot_trace.hpp"
#include "keychain/keychain.hpp"
#include "sidecar/sidecar.hpp"
#include "sidecar/supervisor.hpp"
#include "sidecar_test/private_keyring.hpp"
#include "sidecar_test/stub_engine.hpp"
#include "sidecar_zarn/port.hpp"
#include "sidecar_zarn/sidecar_zarn.hpp"
#include "sidecar_zarn/supervisor.hpp"
#include "zarn_ws_token/zarn_ws_token.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::testing::FakeApp;
using sidecar_test::count_containing;
using sidecar_test::payloads;
using sidecar_test::wait_until;

class SupervisorsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [name, sub] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "home/.local/share"},
                             {"XDG_CONFIG_HOME", "home/.config"}, {"XDG_CACHE_HOME", "home/.cache"}}) {
      fs::create_directories(m_root / sub);
      m_env.emplace_back(name, (m_root / sub).string());
    }
    m_port = sidecar_test::free_port();
    m_env.emplace_back("ZARN_BUN_PORT", std::to_string(m_port));
    m_env.emplace_back(sidecar_test::kStubTestRoutes, "1");  // the app's engine inherits it
    for (auto name : {"SIDECAR_CMD", "ZARN_COPILOT_CMD", "SVC_ZARN_WS_URL", "VELMORA_TUNING_PASSTHROUGH"})
      m_env.emplace_back(name, std::nullopt);
    m_keyring.emplace(m_root.path());
    ASSERT_FALSE(m_keyring->bus_address().empty()) << "private gnome-keyring did not start";
    m_env.emplace_back("DBUS_SESSION_BUS_ADDRESS", m_keyring->bus_address());
    ASSERT_TRUE(auth::kc_set("access_token", "jwt-from-keychain"));

    // The app's resources: the stand-in bundle and the real daemon.
    auto bundle = m_root / "resources/velmora-sidecar";
    fs::create_directories(bundle);
    for (auto file : {"bun", "server.ts", "package.json"})
      fs::copy_file(sidecar_test::stub_bundle() / file, bundle / file);
    fs::create_directories(m_root / "resources/sidecar");
    fs::create_symlink(sidecar_test::build_dir() / "daemon/hud-daemon/sonavoxd", m_root / "resources/sidecar/sonavoxd");
    std::signal(SIGPIPE, SIG_IGN);
  }

  nlohmann::json stub_state() const {
    auto url = "http://127.0.0.1:" + std::to_string(m_port) + "/test/state?token=" + zarn_ws_token::token();
    auto r = (*http::client())->send({"GET", url, std::nullopt, "", 5s});
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  }
  int stub_count(const char* key) const {
    auto s = stub_state();
    return s.is_object() && s.contains(key) ? s[key].get<int>() : -1;
  }

  test_support::TempDir m_root;
  std::deque<sidecar_test::ScopedEnv> m_env;  // never relocated: each restores on destruction
  std::optional<sidecar_test::PrivateKeyring> m_keyring;
  std::uint16_t m_port = 0;
};

int daemon_pid(const std::shared_ptr<sidecar::SidecarHandle>& handle) {
  auto& cells = std::dynamic_pointer_cast<sidecar::DaemonHandle>(handle)->cells();
  std::lock_guard lock(cells->child_mutex);
  return cells->child ? cells->child->pid() : 0;
}

TEST_F(SupervisorsE2E, EngineAndDaemonRunTogetherRestartAndStopInOrder) {
  auto app = std::make_shared<FakeApp>(m_root.path());
  auto engine = sidecar_zarn::spawn(app, m_root / "data/kb").value();
  auto zarn_events = [&] { return payloads(*app, "zarn-sidecar-event"); };
  ASSERT_TRUE(wait_until([&] { return count_containing(zarn_events(), "zarn_sidecar_ready") == 1; }, 30s));
  EXPECT_TRUE(fs::exists(m_root / "data/velmora-sidecar/.staged-version"));
  auto state = stub_state();
  EXPECT_EQ(state["env"]["cwd"], (m_root / "data/velmora-sidecar").string());
  EXPECT_EQ(state["env"]["LOG_DIR"], (m_root / "data/logs").string());
  EXPECT_EQ(state["env"]["VELMORA_DEVICE_TOKEN_set"], true);
  auto engine_pid = static_cast<int>(sidecar_zarn::current_engine_pid());
  ASSERT_GT(engine_pid, 0);

  // The engine's local HTTP calls reach it, with the token read from the keychain at call time.
  ASSERT_TRUE(auth::kc_set("access_token", "jwt-refreshed"));
  auto swapped = sidecar_zarn::zarn_swap_token();
  ASSERT_TRUE(swapped) << swapped.error();
  EXPECT_EQ(stub_state()["device_token"], "jwt-refreshed");
  auto reloaded = sidecar_zarn::zarn_reload_kb();
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ((*reloaded)["ok"], true);

  // The daemon comes up, streams to the engine on start, and says goodbye on stop.
  auto daemon = sidecar::start_supervisor(app).value();
  auto events = [&] { return payloads(*app, "sidecar-event"); };
  auto readies = [&] { return count_containing(events(), R"("type":"ready")"); };
  ASSERT_TRUE(wait_until([&] { return readies() == 1; }, 20s)) << ::testing::PrintToString(events());
  ASSERT_TRUE(sidecar::sidecar_control("start", std::nullopt, *daemon));
  ASSERT_TRUE(wait_until([&] { return stub_count("hello") >= 1 && stub_count("frames") >= 10; }, 30s))
      << stub_state().dump() << ::testing::PrintToString(events());
  // What the engine says on the daemon's socket comes back to the front end through the daemon.
  auto push = [&](const nlohmann::json& message) {
    auto url = "http://127.0.0.1:" + std::to_string(m_port) + "/test/push?token=" + zarn_ws_token::token();
    auto body = nlohmann::json{{"role", "sidecar"}, {"message", message}}.dump();
    return (*http::client())->send({"POST", url, body, "application/json", 5s});
  };
  ASSERT_TRUE(push({{"type", "dg_ready"}}));
  ASSERT_TRUE(push({{"type", "transcript"}, {"text", "hello"}, {"isFinal", true}}));
  ASSERT_TRUE(wait_until([&] {
    return count_containing(events(), R"("state":"stt_ready")") >= 1 &&
           count_containing(events(), R"("type":"transcript")") >= 1 && count_containing(events(), R"("chars":5)") >= 1;
  }, 20s)) << ::testing::PrintToString(events());
  ASSERT_TRUE(sidecar::sidecar_control("stop", std::nullopt, *daemon));
  ASSERT_TRUE(wait_until([&] { return stub_count("audio_stop") == 1; }, 20s)) << stub_state().dump();

  // A daemon killed from outside is reported and relaunched.
  int first = daemon_pid(daemon);
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return readies() == 2; }, 20s)) << ::testing::PrintToString(events());
  EXPECT_EQ(count_containing(events(), R"({"type":"sidecar_exit","code":-1})"), 1u);
  int second = daemon_pid(daemon);
  EXPECT_NE(second, first);

  // Quitting: the daemon first, then the engine; nothing of ours is left.
  daemon->shutdown();
  EXPECT_FALSE(sidecar_test::process_alive(second));
  EXPECT_TRUE(sidecar_test::process_alive(engine_pid));
  engine->shutdown();
  EXPECT_TRUE(wait_until([&] { return !sidecar_test::process_alive(engine_pid); }, 10s));
  EXPECT_TRUE(wait_until([&] { return count_containing(zarn_events(), R"({"type":"zarn_sidecar_exit","code":-1})") == 1; }, 10s));
  EXPECT_TRUE(wait_until([&] { return !sidecar_zarn::tcp_ping(m_port); }, 5s));
}

TEST_F(SupervisorsE2E, SignedOutEngineWaitsForAToken) {
  ASSERT_TRUE(auth::kc_delete("access_token"));
  auto app = std::make_shared<FakeApp>(m_root.path());
  // Each pass of the supervisor writes its gate line to the boot trace before it looks for the
  // token: a second line means it looked, found none, and looked again after its wait.
  boot_trace::init();
  auto engine = sidecar_zarn::spawn(app, std::nullopt).value();
  auto trace = m_root / "home/.local/share/com.sonavox.app/logs/boot-trace.log";
  auto looks = [&] {
    std::ifstream in(trace);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("gates ") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return looks() >= 2; }, 30s)) << "the supervisor did not look for a token twice";
  EXPECT_EQ(sidecar_zarn::current_engine_pid(), 0u);
  EXPECT_FALSE(sidecar_zarn::tcp_ping(m_port));
  ASSERT_TRUE(auth::kc_set("access_token", "jwt-late"));
  ASSERT_TRUE(wait_until([&] { return count_containing(payloads(*app, "zarn-sidecar-event"), "zarn_sidecar_ready") == 1; }, 30s));
  auto pid = static_cast<int>(sidecar_zarn::current_engine_pid());
  engine->shutdown();
  EXPECT_TRUE(wait_until([&] { return !sidecar_test::process_alive(pid); }, 10s));
}

}  // namespace
