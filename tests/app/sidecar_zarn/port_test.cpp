/*
 * Tests port probing, port ownership and the clearing of a port with real processes and sockets.
 * `listen_as` copies one helper program under a chosen file name, starts it on a port the system
 * picks and reads the number back from a file. The tests then put that port and various pids to
 * the functions under test. A `Listener` owns its child, so a test that stops early at a failed
 * assertion still ends the process.
 */
#include "sidecar_zarn/port.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include "process/child.hpp"
#include "sidecar_test/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake child copied under `name` (the process's command name), listening on a free port.
struct Listener {
  process::Child child;
  std::uint16_t port = 0;
  Listener() = default;
  // The destructor below would suppress the implicit move, which `listen_as` needs to return its
  // result. Declaring the move also removes copying, so two objects never own one child.
  Listener(Listener&&) = default;
  ~Listener() {
    // A reaped pid may already belong to another process, so it must not be signalled again.
    if (child.pid() > 0 && !child.reaped()) {
      (void)child.kill();
      (void)child.wait();
    }
  }
};

Listener listen_as(const test_support::TempDir& dir, const std::string& name, std::vector<std::string> extra = {}) {
  auto program = dir / name;
  fs::copy_file(sidecar_test::fake_daemon(), program, fs::copy_options::overwrite_existing);
  auto port_file = dir / (name + ".port");
  std::vector<std::string> steps = std::move(extra);
  // The extra steps go first because "forever" has to come last, and "ignore-term" must be in
  // force before the port file tells the test to go on. Port 0 lets the system choose a free port.
  steps.insert(steps.end(), {"listen:0", "port-file:" + port_file.string(), "forever"});
  auto child = process::spawn({program.string(), steps, {}, std::nullopt, process::Stdio::null, process::Stdio::null,
                               process::Stdio::inherit});
  EXPECT_TRUE(child) << child.error();
  EXPECT_TRUE(sidecar_test::wait_until([&] { return fs::exists(port_file); }));
  std::ifstream in(port_file);
  int port = 0;
  in >> port;
  Listener l;
  l.child = std::move(*child);
  l.port = static_cast<std::uint16_t>(port);
  return l;
}

TEST(TcpPing, AnswersWhetherSomethingListens) {
  test_support::TempDir dir;
  auto l = listen_as(dir, "listener");
  EXPECT_TRUE(sidecar_zarn::tcp_ping(l.port));
  (void)l.child.kill();
  (void)l.child.wait();
  // The wait above matters: once the child is reaped its socket is closed, so this probe cannot
  // meet a listener that is still dying.
  EXPECT_FALSE(sidecar_zarn::tcp_ping(l.port));
}

TEST(FreePort, StaleBunIsStoppedAndAForeignListenerIsLeftAlone) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    bool stopped;
  };
  for (auto& c : std::vector<Case>{{"bun", {}, true},
                                   {"bun", {"ignore-term"}, true},   // SIGKILL after 20 probes
                                   {"bunx-tool", {}, false},         // contains "bun" but is not it
                                   {"postgres", {}, false}}) {
    test_support::TempDir dir;
    auto l = listen_as(dir, c.name, c.extra);
    sidecar_zarn::free_port(l.port);
    // The outer result says whether the wait itself worked, the inner optional whether the child
    // has exited. The 5 s must cover the probes that come before SIGKILL. A foreign process only
    // has to outlive 300 ms.
    auto status = l.child.wait_for(c.stopped ? 5s : 300ms, 20ms);
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(status->has_value(), c.stopped) << c.name;
    EXPECT_EQ(sidecar_zarn::tcp_ping(l.port), !c.stopped) << c.name;
  }
}

TEST(PortOwnedBy, OnlyTheEngineOrItsDescendantsOwnThePort) {
  test_support::TempDir dir;
  auto engine = listen_as(dir, "engine");
  auto stranger = process::spawn({"/bin/sleep", {"30"}, {}, std::nullopt, process::Stdio::null, process::Stdio::null,
                                  process::Stdio::null});
  ASSERT_TRUE(stranger);
  EXPECT_EQ(sidecar_zarn::listener_pids(engine.port), std::vector<int>{engine.child.pid()});
  EXPECT_TRUE(sidecar_zarn::port_owned_by(engine.port, engine.child.pid()));
  EXPECT_TRUE(sidecar_zarn::port_owned_by(engine.port, ::getpid()));  // a descendant of ours
  // The stranger is also a child of this test, so it is a sibling of the engine. Sharing a parent
  // does not count as owning the port.
  EXPECT_FALSE(sidecar_zarn::port_owned_by(engine.port, stranger->pid()));
  EXPECT_FALSE(sidecar_zarn::port_owned_by(engine.port, 0));
  (void)engine.child.kill();
  (void)engine.child.wait();
  EXPECT_FALSE(sidecar_zarn::port_owned_by(engine.port, engine.child.pid()));  // nobody listens
  (void)stranger->kill();
  (void)stranger->wait();
}

}  // namespace
