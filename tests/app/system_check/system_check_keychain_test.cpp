// The first token read against a real gnome-keyring of the test's own that stops answering: the
// check gives up on it at 3 s and waits on the session, and the read finishes once the keyring
// wakes up.
#include "system_check/system_check.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include "keychain/keychain.hpp"
#include "sidecar_test/private_keyring.hpp"

namespace system_check {
namespace {

using Clock = std::chrono::steady_clock;

TEST(KeychainLimit, AStoppedKeyringStopsTheRunAtTheSessionAfterThreeSeconds) {
  test_support::TempDir dir;
  sidecar_test::PrivateKeyring keyring(dir.path());
  if (keyring.bus_address().empty()) GTEST_SKIP() << "needs dbus-daemon and gnome-keyring-daemon";
  sidecar_test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()};
  ASSERT_TRUE(auth::kc_set("access_token", "at-keychain-test"));

  ProbeWorld world;
  world.read_token = [] { return auth::kc_get("access_token"); };
  world.refresh = [] { return std::expected<void, auth::RefreshError>(); };
  world.wipe_session = [] {};
  world.engine_port = [] { return std::uint16_t{1}; };
  std::vector<std::string> phases;
  world.announce = [&](std::string_view p) { phases.emplace_back(p); };

  ASSERT_EQ(::kill(keyring.keyring_pid(), SIGSTOP), 0);
  auto started = Clock::now();
  auto results = run_all(world, true);
  auto took = Clock::now() - started;
  ::kill(keyring.keyring_pid(), SIGCONT);

  ASSERT_EQ(results.size(), 9u);
  EXPECT_EQ(to_json(results[0]).dump(),
            R"({"id":"auth","label":"Signed in","blocking":true,"status":"fail",)"
            R"("message":"Keychain didn't respond in 3s — will re-check when it wakes up.",)"
            R"("action":{"kind":"retry"},"elapsed_ms":0})");
  for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i].message, "Waiting on session");
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(phases, std::vector<std::string>{"session"});

  // Awake again: the next read answers.
  EXPECT_EQ(auth::kc_get("access_token").value_or(std::nullopt), "at-keychain-test");
}

}  // namespace
}  // namespace system_check
