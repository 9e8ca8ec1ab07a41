#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

#include "test_support/child.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Polls `ready` every 50 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

// One private user for the app: HOME, XDG folders and the runtime folder that holds the
// single-instance socket, all under one temporary folder; the display and bus of the test run.
class AppUser {
 public:
  AppUser() {
    std::filesystem::create_directories(m_dir / "run");
    std::filesystem::permissions(m_dir / "run", std::filesystem::perms::owner_all);
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto name = entry.substr(0, entry.find('='));
      if (name == "HOME" || name.starts_with("XDG_") || name.starts_with("OD_") || name.starts_with("SVC_")) continue;
      m_env.push_back(entry);
    }
    m_env.push_back("HOME=" + m_dir.path().string());
    m_env.push_back("XDG_DATA_HOME=" + (m_dir / "data").string());
    m_env.push_back("XDG_CONFIG_HOME=" + (m_dir / "config").string());
    m_env.push_back("XDG_CACHE_HOME=" + (m_dir / "cache").string());
    m_env.push_back("XDG_RUNTIME_DIR=" + (m_dir / "run").string());
    m_env.push_back("NO_AT_BRIDGE=1");
    m_env.push_back("GDK_BACKEND=x11");
    // No daemon or engine in this test: the supervisors retry quietly in the background.
    m_env.push_back("SIDECAR_CMD=/bin/false");
  }

  // One data folder, XDG_DATA_HOME's, holds the trace beside hud.log.
  std::filesystem::path trace() const { return m_dir / "data/com.sonavox.app/logs/boot-trace.log"; }
  std::filesystem::path hud_log() const { return m_dir / "data/com.sonavox.app/logs/hud.log"; }
  const std::vector<std::string>& env() const { return m_env; }

  pid_t start(const std::vector<std::string>& args = {}) {
    std::vector<char*> argv{const_cast<char*>(SONAVOX_EXE)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : m_env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto out = (m_dir / "stdout.txt").string(), err = (m_dir / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, SONAVOX_EXE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  bool trace_has(const std::string& text) const {
    return test_support::read_file(trace()).find(text) != std::string::npos;
  }
  std::string output() const {
    return test_support::read_file(m_dir / "stderr.txt") + test_support::read_file(hud_log());
  }

 private:
  test_support::TempDir m_dir;
  std::vector<std::string> m_env;
};

// Ends the app with SIGTERM and returns its exit status (-1 if it had to be killed).
int stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether a viewable top-level window of the given process exists on the display.
bool has_viewable_window(pid_t pid) {
  std::regex id_re(R"(^\s*(0x[0-9a-f]+) .*\("Sonavox" "Sonavox"\))");
  std::istringstream tree(command_output("xwininfo -root -tree 2>/dev/null"));
  for (std::string line; std::getline(tree, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, id_re)) continue;
    std::string id = m[1];
    auto owner = command_output("xprop -id " + id + " _NET_WM_PID 2>/dev/null");
    if (owner.find("= " + std::to_string(pid)) == std::string::npos) continue;
    if (command_output("xwininfo -id " + id + " 2>/dev/null").find("Map State: IsViewable") != std::string::npos)
      return true;
  }
  return false;
}

class EntryGui : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/desktop-env)";
  }
};

TEST_F(EntryGui, StartsShowsTheHudAndExitsOnSigterm) {
  AppUser user;
  pid_t app = user.start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(wait_until([&] { return user.trace_has("setup          RETURNED"); }, 45s)) << user.output();

  auto lines = test_support::lines_of(test_support::read_file(user.trace()));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().ends_with("ms  process        start")) << lines.front();
  EXPECT_TRUE(user.trace_has("setup          entered"));
  EXPECT_TRUE(wait_until([&] { return has_viewable_window(app); }, 15s));

  // Started without a terminal: the log went to hud.log.
  EXPECT_NE(test_support::read_file(user.hud_log()).find("[logsink] capturing stdout+stderr → "), std::string::npos);
  EXPECT_EQ(stop(app), 0) << user.output();
}

TEST_F(EntryGui, SecondLaunchHandsOverAndExits) {
  AppUser user;
  pid_t first = user.start();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_until([&] { return user.trace_has("setup          RETURNED"); }, 45s)) << user.output();

  auto second = test_support::run_program(SONAVOX_EXE, {"sonavox://auth-callback?code=abc123&state=xyz"}, user.env(),
                                          test_support::EnvMode::exact, 30s);
  EXPECT_EQ(second.status, 0) << second.err;

  auto log_has = [&](const std::string& text) { return user.output().find(text) != std::string::npos; };
  EXPECT_TRUE(wait_until([&] { return log_has("[deep-link] received: sonavox://auth-callback?code=<6>&state=<3>"); },
                         15s))
      << user.output();
  // The program path is no address: it shows by its length only, like any argument that is not one.
  EXPECT_TRUE(log_has("[single-instance] second launch prevented, argv=[\"<" +
                      std::to_string(std::string_view(SONAVOX_EXE).size()) +
                      " bytes>\", \"sonavox://auth-callback?code=<6>&state=<3>\"]"))
      << user.output();
  // The one-time code reaches no line of ours.
  for (const auto& line : test_support::lines_of(user.output())) {
    if (line.starts_with("[deep-link]") || line.starts_with("[single-instance]")) {
      EXPECT_EQ(line.find("abc123"), std::string::npos) << line;
    }
  }

  EXPECT_TRUE(has_viewable_window(first));
  EXPECT_EQ(stop(first), 0) << user.output();
}

}  // namespace
