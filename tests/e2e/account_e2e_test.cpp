// The account end to end: the real Sonavox under the private desktop, its page driven through
// WebKit's inspector, a real gnome-keyring of the test's own, the back-end stand-in, and the
// stand-in browser registered as the desktop's web browser. Sign-in goes from the page's command
// through the browser to the loopback server or, on the scheme road, through xdg-open and a second
// launch of the app; the engine supervisor then starts the Bun stand-in with the access token.
#include <csignal>
#include <deque>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "account_test/backend_stub.hpp"
#include "keychain/keychain.hpp"
#include "page_driver.hpp"
#include "private_keyring.hpp"
#include "sidecar_test/stub_engine.hpp"
#include "sidecar_zarn/port.hpp"

namespace {

namespace fs = std::filesystem;
using account_test::json;
using namespace std::chrono_literals;
using sidecar_test::wait_until;

constexpr const char* kSessionItems[] = {"access_token", "refresh_token", "token_expires_at", "refresh_token_expires_at",
                                         "user_id",      "server_device_id", "session_id"};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The access token of the engine this app runs (its VELMORA_DEVICE_TOKEN), or nothing.
std::optional<std::string> engine_token(int app_pid) {
  for (auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    if (sidecar_zarn::parent_pid(pid) != app_pid || !sidecar_test::process_alive(pid)) continue;
    if (read_text(entry.path() / "comm").rfind("bun", 0) != 0) continue;
    auto environ = read_text(entry.path() / "environ");
    for (std::size_t start = 0; start < environ.size();) {
      auto end = environ.find('\0', start);
      auto var = environ.substr(start, end - start);
      if (var.starts_with("VELMORA_DEVICE_TOKEN=")) return var.substr(21);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return std::nullopt;
}

class AccountE2e : public testing::Test {
 protected:
  void SetUp() override {
    exe = sidecar_test::build_dir() / "app/src/sonavox_lib/Sonavox";
    if (!fs::exists(exe) || !std::getenv("DISPLAY")) GTEST_SKIP() << "needs the Sonavox program and a display";
    for (auto [name, sub] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "home/.local/share"},
                             {"XDG_CONFIG_HOME", "home/.config"}, {"XDG_CACHE_HOME", "home/.cache"}, {"XDG_RUNTIME_DIR", "run"}}) {
      fs::create_directories(root / sub);
      env.emplace_back(name, (root / sub).string());
    }
    fs::permissions(root / "run", fs::perms::owner_all);
    for (auto name : {"SIDECAR_CMD", "ZARN_COPILOT_CMD", "SVC_ZARN_WS_URL", "ZARN_WS_TOKEN", "SVC_USE_LOOPBACK",
                      "HUD_USE_LOOPBACK", "http_proxy", "ALL_PROXY", "BROWSER", "XDG_CURRENT_DESKTOP"})
      env.emplace_back(name, std::nullopt);
    keyring.emplace(root.path());
    ASSERT_FALSE(keyring->bus_address().empty()) << "private gnome-keyring did not start";
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", keyring->bus_address());
    ASSERT_TRUE(stub.ok());
    register_desktop_handlers();
    stage_resources();
    std::signal(SIGPIPE, SIG_IGN);
  }

  void TearDown() override {
    driver.reset();
    if (app && !app->reaped()) {
      (void)app->kill();
      (void)app->wait_for(20s, 50ms);
    }
    if (!HasFailure() || !app) return;
    std::cerr << "--- hud.log ---\n" << read_text(hud_log()) << "--- browser ---\n" << read_text(root / "browser.log");
  }

  // The stand-in browser for http and https, and Sonavox itself for sonavox: (the real installer).
  void register_desktop_handlers() {
    auto apps = root / "home/.local/share/applications";
    fs::create_directories(apps);
    {
      std::ofstream entry(apps / "sonavox-standin-browser.desktop");
      // Unquoted, as xdg-open wants it (the paths have no blanks).
      entry << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" << account_test::bun().string() << " "
            << (account_test::stub_source() / "browser.ts").string() << " --log=" << (root / "browser.log").string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    }
    for (auto scheme : {"x-scheme-handler/http", "x-scheme-handler/https"}) {
      auto set = process::run_capture("xdg-mime", {"default", "sonavox-standin-browser.desktop", scheme});
      ASSERT_TRUE(set && set->status.code == 0);
    }
    auto installed = process::run_capture((sidecar_test::source_dir() / "scripts/install-desktop-entry").string(), {exe.string()});
    ASSERT_TRUE(installed && installed->status.code == 0) << (installed ? installed->out : installed.error());
  }

  void stage_resources() {
    auto bundle = root / "resources/velmora-sidecar";
    fs::create_directories(bundle);
    for (auto file : {"bun", "server.ts", "package.json"}) fs::copy_file(sidecar_test::stub_bundle() / file, bundle / file);
    fs::create_directories(root / "resources/sidecar");
    fs::create_symlink(sidecar_test::build_dir() / "daemon/hud-daemon/sonavoxd", root / "resources/sidecar/sonavoxd");
  }

  void start_app(process::EnvList extra = {}) {
    inspector_port = sidecar_test::free_port();
    process::EnvList overlay = {{"NO_AT_BRIDGE", "1"},
                                {"GDK_BACKEND", "x11"},
                                {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(inspector_port)},
                                {"VELMORA_PROXY_URL", stub.base()},
                                {"VELMORA_APP_URL", stub.base()},
                                {"ZARN_BUN_PORT", std::to_string(sidecar_test::free_port())},
                                {"SONAVOX_RESOURCE_DIR", (root / "resources").string()}};
    overlay.insert(overlay.end(), extra.begin(), extra.end());
    auto child = process::spawn({exe.string(), {}, overlay, std::nullopt, process::Stdio::null, process::Stdio::null,
                                 process::Stdio::null});
    ASSERT_TRUE(child) << child.error();
    app.emplace(std::move(*child));
    auto attached = e2e::PageDriver::attach(inspector_port, 90s);
    ASSERT_TRUE(attached) << attached.error() << "\n" << read_text(hud_log());
    driver = std::move(*attached);
    // The harness the test calls commands through and reads events from, as the page's code would.
    ASSERT_TRUE(wait_until([&] { return eval("typeof window.__SONAVOX__ === 'object'") == true; }, 60s));
    eval(R"((() => {
      const h = { events: [], calls: {}, ready: false };
      h.call = (id, cmd, args) => {
        h.calls[id] = { pending: true };
        window.__SONAVOX__.invoke(cmd, args || {}).then(
          (v) => { h.calls[id] = { ok: v === undefined ? null : v }; },
          (e) => { h.calls[id] = { err: String(e) }; });
        return true;
      };
      const names = ['auth-changed', 'auth-error', 'auth-expired', 'token-refreshed', 'deep-link-received'];
      Promise.all(names.map((n) => window.__SONAVOX__.event.listen(n, (e) => h.events.push({ event: n, payload: e.payload }))))
        .then(() => { h.ready = true; });
      window.__e2e = h;
      return true;
    })())");
    ASSERT_TRUE(wait_until([&] { return eval("window.__e2e.ready") == true; }, 20s));
  }

  json eval(const std::string& expression) {
    auto value = driver->evaluate(expression);
    return value ? *value : json("evaluate failed: " + value.error());
  }

  // A command called from the page, as the page calls it: {"ok": value} or {"err": text}.
  json invoke(const std::string& command, const json& args = json::object(), std::chrono::milliseconds limit = 60s) {
    int id = ++calls;
    eval("window.__e2e.call(" + std::to_string(id) + ", " + json(command).dump() + ", " + args.dump() + ")");
    json answer;
    wait_until([&] {
      answer = eval("window.__e2e.calls[" + std::to_string(id) + "]");
      return answer.is_object() && !answer.contains("pending");
    }, limit);
    return answer;
  }

  std::size_t events(const std::string& name) {
    auto all = eval("window.__e2e.events");
    std::size_t n = 0;
    for (auto& e : all) n += e["event"] == name;
    return n;
  }
  json last_event(const std::string& name) {
    auto all = eval("window.__e2e.events");
    json last;
    for (auto& e : all)
      if (e["event"] == name) last = e["payload"];
    return last;
  }
  bool wait_event(const std::string& name, std::size_t n = 1, std::chrono::milliseconds limit = 60s) {
    return wait_until([&] { return events(name) >= n; }, limit);
  }

  std::optional<std::string> item(const char* name) {
    auto value = auth::kc_get(name);
    return value ? *value : std::nullopt;
  }

  fs::path data_dir() const { return root / "home/.local/share/com.sonavox.app"; }
  fs::path hud_log() const { return data_dir() / "logs/hud.log"; }

  // Every log the run wrote (hud.log, the boot trace, reports: the whole logs folder) and the
  // page's log ring hold none of the codes, states, verifiers and tokens the back end saw.
  void expect_no_secret_in_any_log() {
    std::vector<std::pair<std::string, std::string>> logs;
    for (auto& entry : fs::recursive_directory_iterator(data_dir() / "logs"))
      if (entry.is_regular_file()) logs.emplace_back(entry.path().string(), read_text(entry.path()));
    logs.emplace_back("the page's log ring", eval("JSON.stringify(typeof logBuffer === 'undefined' ? [] : logBuffer)").dump());
    ASSERT_GE(logs.size(), 3u);
    auto secrets = stub.secrets();
    ASSERT_FALSE(secrets.empty());
    for (const auto& [where, text] : logs)
      for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << "a secret is in " << where;
  }

  int quit() {
    driver.reset();
    ::kill(app->pid(), SIGTERM);
    auto ended = app->wait_for(40s, 50ms);
    return ended && *ended ? (*ended)->code : -1;
  }

  test_support::TempDir root;
  std::deque<sidecar_test::ScopedEnv> env;
  std::optional<sidecar_test::PrivateKeyring> keyring;
  account_test::BackendStub stub;
  fs::path exe;
  std::uint16_t inspector_port = 0;
  std::optional<process::Child> app;
  std::unique_ptr<e2e::PageDriver> driver;
  int calls = 0;
};

TEST_F(AccountE2e, SignInThroughTheBrowserRunsTheEngineWithTheTokenAndSignOutEndsIt) {
  stub.config({{"data_plane_url", "https://data.e2e.test/"}});
  start_app();
  auto before = invoke("get_auth_status");
  ASSERT_TRUE(before.contains("ok")) << before.dump();
  EXPECT_EQ(before["ok"]["authed"], false);

  auto signed_in = invoke("sign_in");
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
  auto login_url = signed_in["ok"]["login_url"].get<std::string>();
  EXPECT_TRUE(login_url.starts_with(stub.base() + "/login?redirect=http%3A%2F%2F127.0.0.1%3A")) << login_url;
  EXPECT_EQ(signed_in["ok"]["browser_opened"], true);
  ASSERT_TRUE(wait_event("auth-changed")) << eval("window.__e2e.events").dump();

  // The keychain holds the session the back end made for this device.
  for (auto name : kSessionItems) EXPECT_TRUE(item(name)) << name;
  auto token = item("access_token").value_or("");
  auto device = item("device_id").value_or("");
  EXPECT_TRUE(device.starts_with("hud-"));
  auto exchange = stub.requests_to("POST /oauth-exchange");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0]["body"]["device_id"], device);
  EXPECT_TRUE(exchange[0]["body"].contains("redirect_uri"));

  // auth-changed restarted the engine, which now runs with the access token.
  EXPECT_TRUE(wait_until([&] { return engine_token(app->pid()) == token; }, 60s)) << read_text(hud_log());

  auto status = invoke("get_auth_status");
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["authed"], true);
  EXPECT_EQ(status["ok"]["user_id"], "local-test-user");
  EXPECT_EQ(status["ok"]["device_id"], device);
  EXPECT_EQ(std::to_string(status["ok"]["expires_at"].get<std::uint64_t>()), item("token_expires_at").value_or(""));

  auto session = invoke("get_session_status");
  ASSERT_TRUE(session.contains("ok")) << session.dump();
  EXPECT_EQ(session["ok"]["session_id"], item("session_id").value_or(""));
  EXPECT_EQ(read_text(data_dir() / "dataplane.auto.txt"), "https://data.e2e.test");

  auto signed_out = invoke("sign_out");
  ASSERT_TRUE(signed_out.contains("ok")) << signed_out.dump();
  EXPECT_TRUE(wait_event("auth-changed", 2));
  auto revoke = stub.requests_to("POST /auth/sign-out-desktop");
  ASSERT_EQ(revoke.size(), 1u);
  EXPECT_EQ(revoke[0]["body"], json({{"scope", "this"}}));
  EXPECT_EQ(revoke[0]["authorization"], "Bearer " + token);
  for (auto name : kSessionItems) EXPECT_FALSE(item(name)) << name;
  EXPECT_EQ(item("device_id"), device);
  // Without a token the engine is stopped and not started again.
  EXPECT_TRUE(wait_until([&] { return !engine_token(app->pid()); }, 30s));
  EXPECT_EQ(invoke("get_session_status")["err"], "not signed in");

  expect_no_secret_in_any_log();
  EXPECT_EQ(quit(), 0);
}

TEST_F(AccountE2e, SchemeRoadHandsTheCallbackOverThroughASecondLaunch) {
  start_app({{"SVC_USE_LOOPBACK", "no"}});
  auto signed_in = invoke("sign_in");
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
  EXPECT_NE(signed_in["ok"]["login_url"].get<std::string>().find("redirect=sonavox%3A%2F%2Fauth-callback"), std::string::npos);
  ASSERT_TRUE(wait_event("auth-changed")) << read_text(root / "browser.log");
  EXPECT_EQ(events("deep-link-received"), 1u);

  auto log = read_text(hud_log());
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[deep-link\] received: sonavox://auth-callback\?code=<\d+>&state=<22>)")))
      << log;
  EXPECT_NE(log.find("[single-instance] second launch prevented"), std::string::npos);
  auto exchange = stub.requests_to("POST /oauth-exchange");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_FALSE(exchange[0]["body"].contains("redirect_uri"));
  auto token = item("access_token").value_or("");
  EXPECT_TRUE(wait_until([&] { return engine_token(app->pid()) == token; }, 60s));

  // Sign out of every device: the back end ends this session and the one elsewhere.
  stub.mint_session("hud-another-computer");
  auto all = invoke("sign_out_scoped", {{"scope", "all"}});
  ASSERT_TRUE(all.contains("ok")) << all.dump();
  EXPECT_EQ(stub.requests_to("POST /auth/sign-out-desktop")[0]["body"], json({{"scope", "all"}}));
  auto state = stub.state();
  ASSERT_EQ(state["sessions"].size(), 2u);
  for (auto& s : state["sessions"]) EXPECT_FALSE(s["revoked"].is_null()) << s.dump();
  EXPECT_FALSE(item("access_token"));

  // A new device identity: made afresh on the next need.
  auto old_device = item("device_id").value_or("");
  ASSERT_TRUE(invoke("reset_device_identity").contains("ok"));
  auto status = invoke("get_auth_status");
  EXPECT_TRUE(status["ok"]["device_id"].get<std::string>().starts_with("hud-"));
  EXPECT_NE(status["ok"]["device_id"], old_device);

  expect_no_secret_in_any_log();
  EXPECT_EQ(quit(), 0);
}

TEST_F(AccountE2e, RefreshesAheadOfExpiryThenHandlesRefusals) {
  // Signed in before this launch, with an access token that lives ten seconds past the refresh
  // margin: the loop refreshes about ten seconds after start.
  stub.config({{"access_ttl", 70}});
  auto session = stub.mint_session("hud-before-launch");
  ASSERT_TRUE(auth::kc_set("device_id", "hud-before-launch"));
  auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch()).count());
  for (auto [name, value] : std::vector<std::pair<const char*, std::string>>{
           {"access_token", session["access_token"]}, {"refresh_token", session["refresh_token"]},
           {"token_expires_at", std::to_string(now + 70)}, {"refresh_token_expires_at", std::to_string(now + 3600)},
           {"user_id", session["user_id"]}, {"server_device_id", session["device_id"]}, {"session_id", session["session_id"]}})
    ASSERT_TRUE(auth::kc_set(name, value));
  std::string first_token = session["access_token"];

  start_app();
  EXPECT_TRUE(wait_until([&] { return engine_token(app->pid()) == first_token; }, 60s));
  ASSERT_TRUE(wait_until([&] { return stub.requests_to("POST /token-refresh").size() == 1; }, 60s));
  // One refresh, the new pair stored, and the engine restarted with the new token.
  ASSERT_TRUE(wait_until([&] { return item("access_token") != first_token; }, 10s));
  auto second_token = item("access_token").value_or("");
  EXPECT_TRUE(wait_until([&] { return engine_token(app->pid()) == second_token; }, 60s));
  EXPECT_NE(read_text(hud_log()).find("[auth] token-refreshed → restarting zarn-copilot for fresh JWT"), std::string::npos);
  EXPECT_EQ(stub.requests_to("POST /token-refresh").size(), 1u);

  // The next refresh meets the session's time cap: the pair stays, the page hears of it.
  stub.script("POST /token-refresh", json::array({{{"status", 401},
                                                   {"body", R"({"error":{"code":"session_cap_elapsed","message":"Daily limit"}})"}}}));
  ASSERT_TRUE(wait_event("auth-expired", 1, 60s));
  EXPECT_EQ(last_event("auth-expired"), json({{"reason", "session_cap_elapsed"}, {"status", 401}, {"wiped", false}}));
  EXPECT_EQ(item("access_token"), second_token);

  // After the back-off the service refuses outright: the session is gone and the engine with it.
  stub.script("POST /token-refresh", json::array({{{"status", 403}, {"body", R"({"error":{"code":"session_revoked"}})"}}}));
  ASSERT_TRUE(wait_event("auth-expired", 2, 90s));
  EXPECT_EQ(last_event("auth-expired"), json({{"reason", "session_expired"}, {"status", 403}, {"wiped", true}}));
  for (auto name : kSessionItems) EXPECT_FALSE(item(name)) << name;
  EXPECT_EQ(item("device_id"), "hud-before-launch");
  EXPECT_TRUE(wait_until([&] { return !engine_token(app->pid()); }, 30s));
  auto status = invoke("get_auth_status");
  EXPECT_EQ(status["ok"]["authed"], false);

  expect_no_secret_in_any_log();
  EXPECT_EQ(quit(), 0);
}

}  // namespace
