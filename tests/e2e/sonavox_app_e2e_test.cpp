// The real Sonavox under the private desktop: with a temporary HOME and an access token in a real
// gnome-keyring it stages and launches the Bun stand-in and the real sonavoxd, relaunches a daemon
// killed from outside, and on SIGTERM stops the daemon before the engine, leaving nothing behind.
#include <csignal>
#include <deque>
#include <fstream>
#include <gtest/gtest.h>

#include "keychain/keychain.hpp"
#include "private_keyring.hpp"
#include "sidecar_test/stub_engine.hpp"
#include "sidecar_zarn/port.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sidecar_test::wait_until;

std::string comm(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Live children of `parent` with that command name.
std::vector<int> children_named(int parent, const std::string& name) {
  std::vector<int> out;
  for (auto& entry : fs::directory_iterator("/proc")) {
    auto file = entry.path().filename().string();
    if (file.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(file);
    if (sidecar_zarn::parent_pid(pid) == parent && comm(pid) == name && sidecar_test::process_alive(pid)) out.push_back(pid);
  }
  return out;
}

TEST(SonavoxApp, RunsBothChildrenAndStopsThemInOrder) {
  auto exe = sidecar_test::build_dir() / "app/src/sonavox_lib/Sonavox";
  if (!fs::exists(exe) || !std::getenv("DISPLAY")) GTEST_SKIP() << "needs the Sonavox program and a display";
  sidecar_test::TempDir root;
  std::deque<sidecar_test::ScopedEnv> env;
  for (auto [name, sub] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "home/.local/share"},
                           {"XDG_CONFIG_HOME", "home/.config"}, {"XDG_CACHE_HOME", "home/.cache"}, {"XDG_RUNTIME_DIR", "run"}}) {
    fs::create_directories(root / sub);
    env.emplace_back(name, (root / sub).string());
  }
  fs::permissions(root / "run", fs::perms::owner_all);
  auto port = sidecar_test::free_port();
  env.emplace_back("ZARN_BUN_PORT", std::to_string(port));
  env.emplace_back("SONAVOX_RESOURCE_DIR", (root / "resources").string());
  for (auto name : {"SIDECAR_CMD", "ZARN_COPILOT_CMD", "SVC_ZARN_WS_URL", "ZARN_WS_TOKEN"}) env.emplace_back(name, std::nullopt);
  sidecar_test::PrivateKeyring keyring(root.path());
  ASSERT_FALSE(keyring.bus_address().empty());
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address());
  ASSERT_TRUE(auth::kc_set("access_token", "jwt-app"));
  fs::create_directories(root / "resources/velmora-sidecar");
  for (auto file : {"bun", "server.ts", "package.json"})
    fs::copy_file(sidecar_test::stub_bundle() / file, root / "resources/velmora-sidecar" / file);
  fs::create_directories(root / "resources/sidecar");
  fs::create_symlink(sidecar_test::build_dir() / "daemon/hud-daemon/sonavoxd", root / "resources/sidecar/sonavoxd");

  auto app = process::spawn({exe.string(), {}, {{"NO_AT_BRIDGE", "1"}, {"GDK_BACKEND", "x11"}}, std::nullopt,
                             process::Stdio::null, process::Stdio::null, process::Stdio::null});
  ASSERT_TRUE(app) << app.error();
  struct Reaper {
    process::Child& child;
    ~Reaper() {
      if (!child.reaped()) {
        (void)child.kill();
        (void)child.wait();
      }
    }
  } reaper{*app};

  int engine = 0, daemon = 0;
  ASSERT_TRUE(wait_until([&] {
    auto e = children_named(app->pid(), "bun");
    auto d = children_named(app->pid(), "sonavoxd");
    engine = e.empty() ? 0 : e.front();
    daemon = d.empty() ? 0 : d.front();
    return engine && daemon && sidecar_zarn::tcp_ping(port);
  }, 60s)) << "engine=" << engine << " daemon=" << daemon;
  EXPECT_TRUE(fs::exists(root / "home/.local/share/com.sonavox.app/velmora-sidecar/.staged-version"));

  // A daemon killed from outside comes back.
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  int relaunched = 0;
  ASSERT_TRUE(wait_until([&] {
    auto d = children_named(app->pid(), "sonavoxd");
    relaunched = d.empty() || d.front() == daemon ? 0 : d.front();
    return relaunched != 0;
  }, 20s));

  // Quit: the daemon must be gone before the engine is stopped.
  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  bool engine_went_first = false;
  auto ended = wait_until([&] {
    bool d = sidecar_test::process_alive(relaunched), e = sidecar_test::process_alive(engine);
    if (d && !e) engine_went_first = true;
    return !d && !e && app->has_exited().value_or(false);
  }, 40s);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(engine_went_first);
  EXPECT_FALSE(sidecar_zarn::tcp_ping(port));
  auto status = app->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

}  // namespace
