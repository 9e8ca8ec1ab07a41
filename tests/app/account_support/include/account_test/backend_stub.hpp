#pragma once
// The back-end stand-in run by the project's Bun with its test routes on, and the stand-in browser.
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "process/child.hpp"
#include "sidecar_test/support.hpp"

namespace account_test {

using nlohmann::json;
using namespace std::chrono_literals;

inline std::filesystem::path bun() { return sidecar_test::source_dir() / "node_modules/bun/bin/bun.exe"; }
inline std::filesystem::path stub_source() { return sidecar_test::source_dir() / "tools/backend-stub"; }

// Ends a child the test started, waiting a bounded time.
inline void stop_child(std::optional<process::Child>& child) {
  if (!child || child->reaped()) return;
  (void)child->kill();
  (void)child->wait_for(10s, 10ms);
}

class BackendStub {
 public:
  explicit BackendStub(process::EnvList env = {}) {
    auto port_file = m_dir / "port";
    env.emplace_back("PORT", "0");
    env.emplace_back("STUB_PORT_FILE", port_file.string());
    auto child = process::spawn({bun().string(),
                                 {(stub_source() / "server.ts").string(), "--test"},
                                 std::move(env),
                                 m_dir.path(),
                                 process::Stdio::pipe,
                                 process::Stdio::null,
                                 process::Stdio::inherit});
    if (!child) return;
    m_child = std::move(*child);  // its stdin stays open while the test lives
    if (sidecar_test::wait_until([&] { return std::filesystem::exists(port_file); }, 30s)) {
      std::ifstream in(port_file);
      in >> m_port;
    }
  }
  ~BackendStub() { stop_child(m_child); }
  BackendStub(const BackendStub&) = delete;
  BackendStub& operator=(const BackendStub&) = delete;

  bool ok() const { return m_port != 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  json get(const std::string& path) const { return send("GET", path, std::nullopt); }
  json post(const std::string& path, const json& body) const { return send("POST", path, body.dump()); }

  json requests() const { return get("/test/requests"); }
  // The logged requests to "METHOD /path", oldest first.
  std::vector<json> requests_to(std::string_view route) const {
    std::vector<json> out;
    for (auto& r : requests())
      if (r["method"].get<std::string>() + " " + r["path"].get<std::string>() == route) out.push_back(r);
    return out;
  }
  json state() const { return get("/test/state"); }
  void script(const std::string& route, const json& replies) const {
    post("/test/script", {{"route", route}, {"replies", replies}});
  }
  void config(const json& values) const { post("/test/config", values); }
  // A session made without the browser, as if the person had signed in earlier.
  json mint_session(const std::string& device_id = "hud-test-device") const {
    return post("/test/session", {{"device_id", device_id}});
  }
  // Every code, state, verifier and token the stand-in handed out or received.
  std::vector<std::string> secrets() const {
    std::vector<std::string> out;
    auto s = state()["secrets"];
    for (auto kind : {"codes", "states", "verifiers", "tokens"})
      for (auto& v : s[kind]) out.push_back(v.get<std::string>());
    return out;
  }

 private:
  json send(const char* method, const std::string& path, std::optional<std::string> body) const {
    auto client = http::client();
    if (!client) return json();
    auto r = (*client)->send({method, base() + path, std::move(body), "application/json", 10s, {}});
    return r ? json::parse(r->body, nullptr, false) : json();
  }

  test_support::TempDir m_dir;
  std::optional<process::Child> m_child;
  int m_port = 0;
};

// The stand-in browser, started the way a desktop starts a browser for an address: it runs on its
// own and the test only reaps it. Its steps go to `log()`.
class StandInBrowser {
 public:
  explicit StandInBrowser(process::EnvList env = {}) : m_env(std::move(env)) {}
  ~StandInBrowser() {
    std::lock_guard lock(m_mutex);
    for (auto& child : m_children) stop_child(child);
  }
  base::Result<void> open(const std::string& url) {
    auto child = process::spawn({bun().string(),
                                 {(stub_source() / "browser.ts").string(), "--log=" + log().string(), url},
                                 m_env,
                                 std::nullopt,
                                 process::Stdio::null,
                                 process::Stdio::null,
                                 process::Stdio::inherit});
    if (!child) return std::unexpected(child.error());
    std::lock_guard lock(m_mutex);
    m_children.emplace_back(std::move(*child));
    return {};
  }
  std::filesystem::path log() const { return m_dir / "browser.log"; }
  std::string log_text() const {
    std::ifstream in(log());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool idle() {
    std::lock_guard lock(m_mutex);
    for (auto& child : m_children)
      if (child && !child->reaped() && !child->try_wait().value_or(std::nullopt)) return false;
    return true;
  }

 private:
  process::EnvList m_env;
  test_support::TempDir m_dir;
  std::mutex m_mutex;
  std::vector<std::optional<process::Child>> m_children;
};

// Makes the stand-in browser the desktop's web browser for a private home at `root` (its data
// folder home/.local/share, as the e2e fixture sets XDG_DATA_HOME): xdg-open then hands it the
// sign-in page's address. Its steps go to root/browser.log. Answers an error text, empty when done.
inline std::string register_standin_browser(const std::filesystem::path& root) {
  auto apps = root / "home/.local/share/applications";
  std::filesystem::create_directories(apps);
  {
    std::ofstream entry(apps / "sonavox-standin-browser.desktop");
    // Unquoted, as xdg-open wants it (the paths have no blanks).
    entry << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" << bun().string() << " "
          << (stub_source() / "browser.ts").string() << " --log=" << (root / "browser.log").string()
          << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  }
  for (auto scheme : {"x-scheme-handler/http", "x-scheme-handler/https"}) {
    auto set = process::run_capture("xdg-mime", {"default", "sonavox-standin-browser.desktop", scheme});
    if (!set || set->status.code != 0) return std::string("xdg-mime failed for ") + scheme;
  }
  return {};
}

}  // namespace account_test
