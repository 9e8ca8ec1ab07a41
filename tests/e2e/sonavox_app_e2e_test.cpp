// The real Sonavox under the private desktop: with a temporary HOME and an access token in a real
// gnome-keyring it stages and launches the Bun stand-in and the real sonavoxd, relaunches a daemon
// killed from outside, and on SIGTERM stops the daemon before the engine, leaving nothing behind.
#include <csignal>
#include <gtest/gtest.h>

#include "app_under_test.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::children_named;
using sidecar_test::wait_until;

TEST(SonavoxApp, RunsBothChildrenAndStopsThemInOrder) {
  if (!fs::exists(e2e::sonavox_exe()) || !std::getenv("DISPLAY"))
    GTEST_SKIP() << "needs the Sonavox program and a display";
  e2e::AppUnderTest under_test;
  ASSERT_EQ(under_test.error(), "");
  auto& app = under_test.child();
  auto port = under_test.engine_port();
  auto [engine, daemon] = under_test.wait_for_children();
  ASSERT_TRUE(engine && daemon) << "engine=" << engine << " daemon=" << daemon;
  EXPECT_TRUE(fs::exists(under_test.root() / "home/.local/share/com.sonavox.app/velmora-sidecar/.staged-version"));

  // A daemon killed from outside comes back.
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  int relaunched = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        auto d = children_named(app.pid(), "sonavoxd");
        relaunched = d.empty() || d.front() == daemon ? 0 : d.front();
        return relaunched != 0;
      },
      20s));

  // Quit: the daemon must be gone before the engine is stopped.
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  bool engine_went_first = false;
  auto ended = wait_until(
      [&] {
        bool d = sidecar_test::process_alive(relaunched), e = sidecar_test::process_alive(engine);
        if (d && !e) engine_went_first = true;
        return !d && !e && app.has_exited().value_or(false);
      },
      40s);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(engine_went_first);
  EXPECT_FALSE(sidecar_zarn::tcp_ping(port));
  auto status = app.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

}  // namespace
