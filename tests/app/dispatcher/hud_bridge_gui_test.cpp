// End to end under Xvfb: the HUD page calls the app's commands over the real WebKit bridge and the
// dispatcher answers them, with files landing in the app's real data folder.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs the probe program as a child with pipes on its stdin and stdout. eval writes one command
// line, wait_prefix reads the output back line by line, and call and wait_bridge are built on
// those two.
class Probe {
 public:
  explicit Probe(const fs::path& root) {
    for (auto sub : {"home", "data", "cache", "config", "run"}) fs::create_directories(root / sub);
    fs::permissions(root / "run", fs::perms::owner_all);
    std::vector<std::string> env;
    // HOME and the XDG variables are dropped before their replacements are added, or the child
    // would get the same name twice and might use the real folders.
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (!kv.starts_with("HOME=") && !kv.starts_with("XDG_")) env.emplace_back(kv);
    }
    for (auto [name, sub] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"},
                             {"XDG_CONFIG_HOME", "config"}, {"XDG_RUNTIME_DIR", "run"}})
      env.push_back(std::string(name) + "=" + (root / sub).string());
    env.push_back("MESA_SHADER_CACHE_DISABLE=true");
    int in[2], out[2];
    // Close-on-exec keeps the spare pipe ends out of the child's program, while dup2 leaves
    // descriptors 0 and 1 open there. If the child kept the write end of its own stdin, it would
    // never see the end of its input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    m_pid = ::fork();
    if (m_pid == 0) {
      ::setpgid(0, 0);  // WebKit's helper processes join the group, so the test can end them all
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv{const_cast<char*>(HUD_BRIDGE_PROBE), nullptr}, envp;
      for (auto& s : env) envp.push_back(s.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~Probe() {
    ::close(m_in);  // the probe exits at the end of its input
    int status = 0;
    // Allows about five seconds, 100 rounds of 50 ms. Once the child has been reaped here, the
    // next waitpid returns -1 rather than 0, so the kill below is skipped.
    for (int i = 0; i < 100 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i) ::usleep(50'000);
    if (::waitpid(m_pid, &status, WNOHANG) == 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
    // Helpers left behind would write into the folders the test is about to remove.
    ::kill(-m_pid, SIGKILL);
    // Signal 0 sends nothing and only asks whether the group still has members; the wait lasts
    // about two seconds at most.
    for (int i = 0; i < 100 && ::kill(-m_pid, 0) == 0; ++i) ::usleep(20'000);
    ::close(m_out);
  }

  // The probe reads one command per line, so js must not contain a line break.
  void eval(const std::string& js) {
    std::string line = "eval " + js + "\n";
    ASSERT_EQ(::write(m_in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next stdout line starting with `prefix`, waiting at most `limit`.
  std::optional<std::string> wait_prefix(const std::string& prefix, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so output with other prefixes does not extend the wait. Such
    // lines stay in m_lines for a later call, and only the matched one is taken out.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = m_lines.begin(); it != m_lines.end(); ++it)
        if (it->starts_with(prefix)) {
          auto line = *it;
          m_lines.erase(it);
          return line;
        }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      auto n = ::read(m_out, chunk, sizeof chunk);
      // Zero means that the output has been closed, so no further line can come.
      if (n <= 0) return std::nullopt;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
      // A read can end in the middle of a line; the rest stays in m_buffer until its line break
      // arrives.
      for (auto nl = m_buffer.find('\n'); nl != std::string::npos; nl = m_buffer.find('\n')) {
        m_lines.push_back(m_buffer.substr(0, nl));
        m_transcript += m_lines.back() + "\n";
        m_buffer.erase(0, nl + 1);
      }
    }
  }

  // Calls `command` from the page and answers how its promise settled: {ok, value|error}.
  std::optional<json> call(const std::string& key, const std::string& command, const json& args) {
    // json(command).dump() yields a quoted string that JavaScript accepts. key is pasted in bare
    // as an object key, so it must be a plain identifier. Both outcomes come back through report,
    // as {key: {...}}.
    eval("__SONAVOX__.invoke(" + json(command).dump() + ", " + args.dump() + ").then(" +
         "v => __SONAVOX__.invoke('report', {" + key + ": {ok: true, value: v}}), " +
         "e => __SONAVOX__.invoke('report', {" + key + ": {ok: false, error: String(e)}}))");
    auto line = wait_prefix("report {\"" + key + "\"", 15s);
    if (!line) return std::nullopt;
    // Seven is the length of "report ", including the space, which leaves just the JSON text.
    return json::parse(line->substr(7))[key];
  }

  // The page's bridge exists once the HUD page has loaded.
  bool wait_bridge() {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // An eval sent before the page has loaded may do nothing, so the request is repeated after
      // each 250 ms without a report. Extra reports stay queued and do not match the prefixes that
      // call waits for.
      eval("window.__SONAVOX__ && window.__SONAVOX__.invoke('report', {bridge: true})");
      if (wait_prefix("report {\"bridge\"", 250ms)) return true;
    }
    return false;
  }

  const std::string& transcript() const { return m_transcript; }

 private:
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  std::string m_buffer, m_transcript;
  std::list<std::string> m_lines;
};

TEST(HudBridge, ThePageReachesTheDispatcher) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the display of scripts/desktop-env";
  test_support::TempDir tmp;
  Probe probe(tmp.path());
  ASSERT_TRUE(probe.wait_prefix("ready", 30s)) << probe.transcript();
  ASSERT_TRUE(probe.wait_bridge()) << probe.transcript();

  auto version = probe.call("version", "get_app_version", json::object());
  ASSERT_TRUE(version) << probe.transcript();
  EXPECT_EQ(*version, json({{"ok", true}, {"value", "0.1.0"}}));

  // The escaped quotes, the escaped line break and the non-ASCII text have to survive the bridge,
  // the file and the way back unchanged.
  std::string turn = R"({"ts":1787000000123,"question":"Why \"now\"?\nSecond line","cards":null,"raw":"é ✓"})";
  auto persisted =
      probe.call("persisted", "persist_turn", {{"sessionId", "hud-2026-08-18T09-04-05"}, {"turnJson", turn}});
  ASSERT_TRUE(persisted) << probe.transcript();
  auto turns_file = tmp.path() / "data/com.sonavox.app/sessions/hud-2026-08-18T09-04-05/turns.jsonl";
  EXPECT_EQ(*persisted, json({{"ok", true}, {"value", turns_file.string()}}));
  EXPECT_EQ(test_support::read_file(turns_file), turn + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(turns_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto loaded = probe.call("loaded", "load_persisted_turns", {{"sessionId", "hud-2026-08-18T09-04-05"}});
  ASSERT_TRUE(loaded) << probe.transcript();
  EXPECT_EQ(*loaded, json({{"ok", true}, {"value", json::array({turn})}}));

  // Failures reach the page as the rejection text: a decoding error and a name outside the catalogue.
  auto bad = probe.call("bad", "persist_turn", {{"sessionId", "hud-1"}});
  ASSERT_TRUE(bad) << probe.transcript();
  EXPECT_EQ(*bad, json({{"ok", false},
                        {"error", "invalid args `turnJson` for command `persist_turn`: missing required key turnJson"}}));
  auto unknown = probe.call("unknown", "Get_app_version", json::object());
  ASSERT_TRUE(unknown) << probe.transcript();
  // Only the rejection is checked, since the dispatcher does not take this name and so does not
  // word the error.
  EXPECT_EQ((*unknown)["ok"], false);

  auto trace = test_support::read_file(tmp.path() / "home/.local/share/com.sonavox.app/logs/boot-trace.log");
  EXPECT_NE(trace.find("get_app_version ENTERED"), std::string::npos) << trace;
}

}  // namespace
