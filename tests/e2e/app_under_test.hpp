#pragma once
// The real Sonavox under the private desktop, set up as a signed-in user's machine: a temporary
// HOME and XDG folders, an access token in a private gnome-keyring (so the engine runs), the Bun
// stand-in bundle and the real sonavoxd as the app's resources, and the program itself as a child
// of the test. When the test ends the app is stopped as a person would quit it: SIGTERM, a bounded
// wait while it stops its own children, and only then SIGKILL and a reap.
#include <csignal>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "keychain/keychain.hpp"
#include "sidecar_test/private_keyring.hpp"
#include "sidecar_test/stub_engine.hpp"
#include "sidecar_zarn/port.hpp"
#include "test_support/temp_dir.hpp"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process as seen at one moment. Its start time (in clock ticks since boot) tells it apart from a
// later process that reuses the pid.
struct ProcessSeen {
  int pid = 0;
  int parent = 0;
  std::string name;
  unsigned long long started = 0;
  bool zombie = false;
};

inline std::optional<ProcessSeen> process_seen(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  // The fields after the name: state, parent, ..., the start time is the 20th.
  if (fields.size() < 20) return std::nullopt;
  return ProcessSeen{pid, std::stoi(fields[1]), stat.substr(open + 1, close - open - 1), std::stoull(fields[19]),
                     fields[0] == "Z"};
}

// Every process now running (a zombie has ended).
inline std::vector<ProcessSeen> running_processes() {
  std::vector<ProcessSeen> all;
  for (auto& entry : fs::directory_iterator("/proc")) {
    auto file = entry.path().filename().string();
    if (file.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto seen = process_seen(std::stoi(file)); seen && !seen->zombie) all.push_back(*seen);
  }
  return all;
}

// Running children of `parent` with that command name.
inline std::vector<ProcessSeen> children_seen(int parent, const std::string& name) {
  std::vector<ProcessSeen> out;
  for (auto& p : running_processes())
    if (p.parent == parent && p.name == name) out.push_back(std::move(p));
  return out;
}

inline std::vector<int> children_named(int parent, const std::string& name) {
  std::vector<int> out;
  for (const auto& p : children_seen(parent, name)) out.push_back(p.pid);
  return out;
}

// Every running descendant of `root` (children, their children, ...).
inline std::vector<ProcessSeen> process_tree(int root) {
  auto all = running_processes();
  std::vector<ProcessSeen> tree;
  std::vector<int> parents{root};
  while (!parents.empty()) {
    int parent = parents.back();
    parents.pop_back();
    for (const auto& p : all)
      if (p.parent == parent) {
        tree.push_back(p);
        parents.push_back(p.pid);
      }
  }
  return tree;
}

// Whether that very process still runs (a zombie has ended).
inline bool still_runs(const ProcessSeen& p) {
  auto now = process_seen(p.pid);
  return now && !now->zombie && now->started == p.started;
}

// The lines of a JSON-lines file, each parsed (a line that is not JSON is a discarded value).
inline std::vector<nlohmann::json> json_lines(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

// The folder of the capture session `id` that the page wrote under the app's data folder, or empty.
inline fs::path session_dir(const fs::path& root, const std::string& id) {
  for (auto& e : fs::recursive_directory_iterator(root / "home"))
    if (e.is_directory() && e.path().filename() == id && e.path().parent_path().filename() == "sessions")
      return e.path();
  return {};
}

inline fs::path sonavox_exe() { return sidecar_test::build_dir() / "app/src/sonavox_lib/Sonavox"; }

class AppUnderTest {
 public:
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // Readies the machine once the private folders and keyring exist, before the app starts (for
  // example to change what the keyring holds); answers an error text, empty when all is well.
  using Prepare = std::function<std::string(const fs::path& root)>;

  enum class Launch { now, later };

  // `extra` is more environment for the app, set in this process for the test's duration. With
  // Launch::later the home and resources are made and the test calls start() itself.
  explicit AppUnderTest(const Env& extra = {}, const Prepare& prepare = {}, Launch launch = Launch::now) {
    for (auto [name, sub] : {std::pair{"HOME", "home"},
                             {"XDG_DATA_HOME", "home/.local/share"},
                             {"XDG_CONFIG_HOME", "home/.config"},
                             {"XDG_CACHE_HOME", "home/.cache"},
                             {"XDG_RUNTIME_DIR", "run"}}) {
      fs::create_directories(m_root / sub);
      m_env.emplace_back(name, (m_root / sub).string());
    }
    fs::permissions(m_root / "run", fs::perms::owner_all);
    m_engine_port = sidecar_test::free_port();
    m_env.emplace_back("ZARN_BUN_PORT", std::to_string(m_engine_port));
    m_env.emplace_back("SONAVOX_RESOURCE_DIR", (m_root / "resources").string());
    for (auto name : {"SIDECAR_CMD", "ZARN_COPILOT_CMD", "SVC_ZARN_WS_URL", "ZARN_WS_TOKEN", "ZARN_WS_URL_DISPLAY"})
      m_env.emplace_back(name, std::nullopt);
    for (auto& [name, value] : extra) m_env.emplace_back(name, value);
    m_keyring.emplace(m_root.path());
    if (m_keyring->bus_address().empty()) {
      m_error = "the private gnome-keyring did not start";
      return;
    }
    m_env.emplace_back("DBUS_SESSION_BUS_ADDRESS", m_keyring->bus_address());
    if (!auth::kc_set("access_token", "jwt-app")) {
      m_error = "the access token could not be stored";
      return;
    }
    fs::create_directories(m_root / "resources/velmora-sidecar");
    for (auto file : {"bun", "server.ts", "package.json"})
      fs::copy_file(sidecar_test::stub_bundle() / file, m_root / "resources/velmora-sidecar" / file);
    fs::create_directories(m_root / "resources/sidecar");
    fs::create_symlink(sidecar_test::build_dir() / "daemon/hud-daemon/sonavoxd", m_root / "resources/sidecar/sonavoxd");
    if (prepare) m_error = prepare(m_root.path());
    if (launch == Launch::now) start();
  }
  ~AppUnderTest() { (void)stop(); }
  AppUnderTest(const AppUnderTest&) = delete;
  AppUnderTest& operator=(const AppUnderTest&) = delete;

  // Starts `program` (the built app, or a copy of it placed under root() first) once the home is
  // ready; false, with error() saying why, when it could not be started.
  bool start(const fs::path& program = sonavox_exe()) {
    if (!m_error.empty() || m_app) return false;
    auto app = process::spawn({program.string(),
                               {},
                               {{"NO_AT_BRIDGE", "1"}, {"GDK_BACKEND", "x11"}},
                               std::nullopt,
                               process::Stdio::null,
                               process::Stdio::null,
                               process::Stdio::null});
    if (!app) {
      m_error = "Sonavox did not start: " + app.error();
      return false;
    }
    m_app = std::move(*app);
    return true;
  }

  // Quits the app: SIGTERM, then at most `grace` for it to stop its children and exit. An app
  // still running then is killed, and so are the children it had when it was asked to quit, so
  // that no engine or daemon outlives the test. Reaps the app; its exit status, or nothing when it
  // never ran or was already reaped by the test.
  std::optional<process::ExitStatus> stop(std::chrono::milliseconds grace = 40s) {
    if (!m_app || m_app->reaped()) return std::nullopt;
    auto children = own_children();
    (void)m_app->kill(SIGTERM);
    auto ended = m_app->wait_for(grace, 50ms);
    if (ended && *ended) {
      kill_survivors(children);
      return **ended;
    }
    (void)m_app->kill(SIGKILL);
    auto status = m_app->wait();
    kill_survivors(children);
    return status ? std::optional(*status) : std::nullopt;
  }

  // Empty when the app runs; otherwise what went wrong while setting it up.
  const std::string& error() const { return m_error; }
  process::Child& child() { return *m_app; }
  std::uint16_t engine_port() const { return m_engine_port; }
  const fs::path& root() const { return m_root.path(); }

  // The engine (bun) and daemon children once both run and the engine listens; 0 for those that do not.
  std::pair<int, int> wait_for_children(std::chrono::milliseconds limit = 60s) {
    int engine = 0, daemon = 0;
    sidecar_test::wait_until(
        [&] {
          auto e = children_named(m_app->pid(), "bun");
          auto d = children_named(m_app->pid(), "sonavoxd");
          engine = e.empty() ? 0 : e.front();
          daemon = d.empty() ? 0 : d.front();
          return engine && daemon && sidecar_zarn::tcp_ping(m_engine_port);
        },
        limit);
    return {engine, daemon};
  }

 private:
  std::vector<ProcessSeen> own_children() const {
    auto out = children_seen(m_app->pid(), "bun");
    auto daemons = children_seen(m_app->pid(), "sonavoxd");
    out.insert(out.end(), daemons.begin(), daemons.end());
    return out;
  }

  // Children the app left behind when it ended are orphans now; the start time check keeps a
  // reused pid from being signalled.
  static void kill_survivors(const std::vector<ProcessSeen>& children) {
    for (const auto& c : children)
      if (still_runs(c)) (void)process::signal_pid(c.pid, SIGKILL);
  }

  test_support::TempDir m_root;
  std::deque<sidecar_test::ScopedEnv> m_env;  // never relocated: each restores on destruction
  std::optional<sidecar_test::PrivateKeyring> m_keyring;
  std::optional<process::Child> m_app;
  std::uint16_t m_engine_port = 0;
  std::string m_error;
};

}  // namespace e2e
