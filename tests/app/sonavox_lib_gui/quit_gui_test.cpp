// Quitting while an async command still waits (on a slow engine reply, on a keychain that stopped
// answering) ends cleanly every time: exit status 0, no abort, no GLib critical. The reply is let
// through at a different moment of the shutdown in each round, so it lands while the loop closes,
// after it has closed, and while the program ends; the GTK and WebKit objects must still be
// released on the main thread, never by the worker that finishes the command.
#include <csignal>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "process/child.hpp"
#include "sidecar_test/private_keyring.hpp"
#include "sidecar_test/stub_engine.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sidecar_test::wait_until;

constexpr int kRounds = 20;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Ended {
  int code = -2;  // -1: killed by a signal
  std::string log;
};

// One run of the app under a private HOME, talking to the test's engine stand-in and keyring.
class App {
 public:
  App(const sidecar_test::StubEngine& engine, const sidecar_test::PrivateKeyring& keyring) {
    fs::create_directories(m_root / "run");
    fs::permissions(m_root / "run", fs::perms::owner_all);
    process::EnvList env = {{"HOME", m_root.path().string()},
                            {"XDG_DATA_HOME", (m_root / "data").string()},
                            {"XDG_CONFIG_HOME", (m_root / "config").string()},
                            {"XDG_CACHE_HOME", (m_root / "cache").string()},
                            {"XDG_RUNTIME_DIR", (m_root / "run").string()},
                            {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()},
                            {"ZARN_BUN_PORT", std::to_string(engine.port())},
                            {"ZARN_WS_TOKEN", engine.token()},
                            {"SIDECAR_CMD", "/bin/false"},
                            {"OD_TRACE_IPC", "1"},
                            {"NO_AT_BRIDGE", "1"},
                            {"GDK_BACKEND", "x11"}};
    auto child = process::spawn({QUIT_PROBE,
                                 {},
                                 std::move(env),
                                 std::nullopt,
                                 process::Stdio::pipe,
                                 process::Stdio::null,
                                 process::Stdio::null});
    if (child) m_child = std::move(*child);
  }

  bool started() const { return m_child.has_value(); }
  int pid() const { return m_child->pid(); }

  // Setup has returned and the page can reach native code.
  bool ready() {
    if (!wait_until([&] { return trace().find("setup          RETURNED") != std::string::npos; }, 60s)) return false;
    return wait_until(
        [&] {
          eval("window.__SONAVOX__ && __SONAVOX__.invoke('boot_trace', {phase: 'probe', detail: 'bridge'})");
          return trace().find("js:probe") != std::string::npos;
        },
        30s);
  }

  // The page's call of `command` reached the dispatcher, which handed it to the runtime: from here
  // it waits on whatever the test holds stopped.
  bool handed_over(const std::string& command) {
    return wait_until(
        [&] {
          auto text = trace();
          auto got = text.find("HANDLER got " + command + "\n");
          return got != std::string::npos && text.find("HANDLER returned", got) != std::string::npos;
        },
        30s);
  }

  void eval(const std::string& js) {
    std::string line = "eval " + js + "\n";
    (void)process::write_all(m_child->stdin_pipe->get(), std::as_bytes(std::span(line)));
  }

  Ended wait_end() {
    Ended ended;
    auto status = m_child->wait_for(30s, 10ms);
    if (status && *status) ended.code = (*status)->code;
    ended.log = read_text(m_root / "data/com.sonavox.app/logs/hud.log");
    return ended;
  }

 private:
  std::string trace() const { return read_text(m_root / "data/com.sonavox.app/logs/boot-trace.log"); }

  test_support::TempDir m_root;
  std::optional<process::Child> m_child;
};

// Each round: start the app, hold `stalled` (SIGSTOP) so `command` waits on it, quit, and let it
// answer `round` × 5 ms after the quit.
void quit_while_waiting(const std::string& command, int stalled, const sidecar_test::StubEngine& engine,
                        const sidecar_test::PrivateKeyring& keyring) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    App app(engine, keyring);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.ready());
    ASSERT_EQ(::kill(stalled, SIGSTOP), 0);
    app.eval("__SONAVOX__.invoke('" + command + "').catch(() => {})");
    const bool waiting = app.handed_over(command);
    ::kill(app.pid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
    ASSERT_EQ(::kill(stalled, SIGCONT), 0);
    ASSERT_TRUE(waiting) << "the command never reached native code";
    auto ended = app.wait_end();
    EXPECT_EQ(ended.code, 0) << ended.log;
    EXPECT_EQ(ended.log.find("CRITICAL"), std::string::npos) << ended.log;
    if (ended.code != 0 || ended.log.find("CRITICAL") != std::string::npos) return;
  }
}

class QuitGui : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the display of scripts/desktop-env";
    ASSERT_TRUE(engine.ok());
    ASSERT_FALSE(keyring.bus_address().empty());
  }
  test_support::TempDir keyring_dir;
  sidecar_test::StubEngine engine{"quit-test-token"};
  sidecar_test::PrivateKeyring keyring{keyring_dir.path()};
};

TEST_F(QuitGui, WhileTheEngineReplyIsSlow) { quit_while_waiting("zarn_reload_kb", engine.pid(), engine, keyring); }

TEST_F(QuitGui, WhileAKeychainCallIsInFlight) {
  quit_while_waiting("zarn_swap_token", keyring.keyring_pid(), engine, keyring);
}

}  // namespace
