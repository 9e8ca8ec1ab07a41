// The account end to end: the real Sonavox under the private desktop, its page driven through
// WebKit's inspector, a real gnome-keyring of the test's own, the back-end stand-in, and the
// stand-in browser registered as the desktop's web browser. Sign-in goes from the page's command
// through the browser to the loopback server or, on the scheme road, through xdg-open and a second
// launch of the app; the engine supervisor then starts the Bun stand-in with the access token.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "account_test/backend_stub.hpp"
#include "app_under_test.hpp"
#include "page_driver.hpp"
#include "stand_in_desktop.hpp"

namespace {

namespace fs = std::filesystem;
using account_test::json;
using namespace std::chrono_literals;
using sidecar_test::wait_until;

constexpr const char* kSessionItems[] = {
    "access_token", "refresh_token",    "token_expires_at", "refresh_token_expires_at",
    "user_id",      "server_device_id", "session_id"};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The access token of the engine this app runs (its VELMORA_DEVICE_TOKEN), or nothing.
std::optional<std::string> engine_token(int app_pid) {
  for (int pid : e2e::children_named(app_pid, "bun")) {
    auto environ = read_text("/proc/" + std::to_string(pid) + "/environ");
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

using Items = std::vector<std::pair<std::string, std::string>>;

class AccountE2e : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(e2e::sonavox_exe()) || !std::getenv("DISPLAY"))
      GTEST_SKIP() << "needs the Sonavox program and a display";
    ASSERT_TRUE(stub.ok());
    std::signal(SIGPIPE, SIG_IGN);
  }

  void TearDown() override {
    driver.reset();
    if (HasFailure() && under_test)
      std::cerr << "--- hud.log ---\n"
                << read_text(hud_log()) << "--- browser ---\n"
                << read_text(root() / "browser.log");
    under_test.reset();
  }

  // The app on a machine whose keychain holds `items` (nothing of the fixture's own token), with
  // the stand-in browser as the desktop's web browser and Sonavox as the handler of sonavox:.
  void start_app(const Items& items, e2e::AppUnderTest::Env extra = {}) {
    inspector_port = sidecar_test::free_port();
    auto env = e2e::stand_in_env(stub.base(), inspector_port);
    env.insert(env.end(), extra.begin(), extra.end());
    under_test.emplace(env, [&](const fs::path& root) { return prepare_machine(root, items); });
    ASSERT_EQ(under_test->error(), "");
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

  // The keychain of a machine signed in before this launch with `session` (minted at the stand-in).
  static Items signed_in_items(const json& session, std::uint64_t expires_at, std::uint64_t refresh_expires_at) {
    return {{"device_id", "hud-before-launch"},
            {"access_token", session["access_token"].get<std::string>()},
            {"refresh_token", session["refresh_token"].get<std::string>()},
            {"token_expires_at", std::to_string(expires_at)},
            {"refresh_token_expires_at", std::to_string(refresh_expires_at)},
            {"user_id", session["user_id"].get<std::string>()},
            {"server_device_id", session["device_id"].get<std::string>()},
            {"session_id", session["session_id"].get<std::string>()}};
  }

  static std::string prepare_machine(const fs::path& root, const Items& items) {
    return e2e::prepare_stand_in_desktop(root, items);
  }

  int app_pid() { return under_test->child().pid(); }
  fs::path root() const { return under_test->root(); }

  json eval(const std::string& expression) {
    auto value = driver->evaluate(expression);
    return value ? *value : json("evaluate failed: " + value.error());
  }

  // A command called from the page, as the page calls it: {"ok": value} or {"err": text}.
  json invoke(const std::string& command, const json& args = json::object(), std::chrono::milliseconds limit = 60s) {
    int id = ++calls;
    eval("window.__e2e.call(" + std::to_string(id) + ", " + json(command).dump() + ", " + args.dump() + ")");
    json answer;
    wait_until(
        [&] {
          answer = eval("window.__e2e.calls[" + std::to_string(id) + "]");
          return answer.is_object() && !answer.contains("pending");
        },
        limit);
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

  fs::path data_dir() const { return root() / "home/.local/share/com.sonavox.app"; }
  fs::path hud_log() const { return data_dir() / "logs/hud.log"; }

  // Every log the run wrote (hud.log, the boot trace, a report saved from the page: the whole logs
  // folder) and the page's log ring hold none of the codes, states, verifiers and tokens the back
  // end saw.
  void expect_no_secret_in_any_log() {
    auto ring = eval("JSON.stringify(typeof logBuffer === 'undefined' ? [] : logBuffer)");
    auto report = invoke("publish_report", {{"reason", "manual"},
                                            {"logContent", ring.is_string() ? ring.get<std::string>() : ring.dump()},
                                            {"htmlContent", eval("document.documentElement.outerHTML")}});
    ASSERT_TRUE(report.contains("ok")) << report.dump();
    std::vector<std::pair<std::string, std::string>> logs;
    for (auto& entry : fs::recursive_directory_iterator(data_dir() / "logs"))
      if (entry.is_regular_file()) logs.emplace_back(entry.path().string(), read_text(entry.path()));
    logs.emplace_back("the page's log ring", ring.dump());
    auto has = [&](std::string_view part) {
      return std::any_of(logs.begin(), logs.end(), [&](auto& l) { return l.first.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has("hud.log") && has("boot-trace") && has("report-manual-")) << logs.size() << " logs";
    auto secrets = stub.secrets();
    ASSERT_FALSE(secrets.empty());
    for (const auto& [where, text] : logs)
      for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << "a secret is in " << where;
  }

  // Quits as a person's desktop asks a program to end; the exit status.
  int quit() {
    driver.reset();
    ::kill(app_pid(), SIGTERM);
    auto ended = under_test->child().wait_for(40s, 50ms);
    return ended && *ended ? (*ended)->code : -1;
  }

  account_test::BackendStub stub;
  std::optional<e2e::AppUnderTest> under_test;
  std::uint16_t inspector_port = 0;
  std::unique_ptr<e2e::PageDriver> driver;
  int calls = 0;
};

TEST_F(AccountE2e, SignInThroughTheBrowserRunsTheEngineWithTheTokenAndSignOutEndsIt) {
  stub.config({{"data_plane_url", "https://data.e2e.test/"}});
  start_app({});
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
  EXPECT_TRUE(wait_until([&] { return engine_token(app_pid()) == token; }, 60s)) << read_text(hud_log());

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
  EXPECT_TRUE(wait_until([&] { return !engine_token(app_pid()); }, 30s));
  EXPECT_EQ(invoke("get_session_status")["err"], "not signed in");

  expect_no_secret_in_any_log();
  EXPECT_EQ(quit(), 0);
}

TEST_F(AccountE2e, SchemeRoadHandsTheCallbackOverThroughASecondLaunch) {
  start_app({}, {{"SVC_USE_LOOPBACK", "no"}});
  auto signed_in = invoke("sign_in");
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
  EXPECT_NE(signed_in["ok"]["login_url"].get<std::string>().find("redirect=sonavox%3A%2F%2Fauth-callback"),
            std::string::npos);
  ASSERT_TRUE(wait_event("auth-changed")) << read_text(root() / "browser.log");
  EXPECT_EQ(events("deep-link-received"), 1u);

  auto log = read_text(hud_log());
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(\[deep-link\] received: sonavox://auth-callback\?code=<\d+>&state=<22>)")))
      << log;
  EXPECT_NE(log.find("[single-instance] second launch prevented"), std::string::npos);
  auto exchange = stub.requests_to("POST /oauth-exchange");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_FALSE(exchange[0]["body"].contains("redirect_uri"));
  auto token = item("access_token").value_or("");
  EXPECT_TRUE(wait_until([&] { return engine_token(app_pid()) == token; }, 60s));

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
  // margin: the loop refreshes about ten seconds after start. Refreshed pairs live 90 s, so the
  // next refresh comes 30 s after the first: time enough to script its answer.
  stub.config({{"access_ttl", 70}});
  auto session = stub.mint_session("hud-before-launch");
  stub.config({{"access_ttl", 90}});
  auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto first_token = session["access_token"].get<std::string>();
  start_app(signed_in_items(session, now + 70, now + 3600));
  ASSERT_TRUE(wait_until([&] { return !stub.requests_to("POST /token-refresh").empty(); }, 60s));
  // The next refresh meets the session's time cap.
  stub.script("POST /token-refresh",
              json::array({{{"status", 401},
                            {"body", R"({"error":{"code":"session_cap_elapsed","message":"Daily limit"}})"}}}));
  // One refresh, ahead of the stored expiry; the new pair stored, and the engine restarted with it.
  auto refreshes = stub.requests_to("POST /token-refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_LT(refreshes[0]["at"].get<double>() / 1000, static_cast<double>(now + 70));
  EXPECT_EQ(refreshes[0]["body"], json({{"refresh_token", session["refresh_token"]}}));
  ASSERT_TRUE(wait_until([&] { return item("access_token") != first_token; }, 10s));
  auto second_token = item("access_token").value_or("");
  EXPECT_TRUE(wait_until([&] { return engine_token(app_pid()) == second_token; }, 60s));
  EXPECT_NE(read_text(hud_log()).find("[auth] token-refreshed → restarting zarn-copilot for fresh JWT"),
            std::string::npos);

  // The capped session keeps its pair; the page hears of it.
  ASSERT_TRUE(wait_event("auth-expired", 1, 90s));
  // After the back-off the service refuses outright.
  stub.script("POST /token-refresh",
              json::array({{{"status", 403}, {"body", R"({"error":{"code":"session_revoked"}})"}}}));
  EXPECT_EQ(last_event("auth-expired"), json({{"reason", "session_cap_elapsed"}, {"status", 401}, {"wiped", false}}));
  EXPECT_EQ(item("access_token"), second_token);

  // The session is gone, and the engine with it.
  ASSERT_TRUE(wait_event("auth-expired", 2, 90s));
  EXPECT_EQ(last_event("auth-expired"), json({{"reason", "session_expired"}, {"status", 403}, {"wiped", true}}));
  for (auto name : kSessionItems) EXPECT_FALSE(item(name)) << name;
  EXPECT_EQ(item("device_id"), "hud-before-launch");
  EXPECT_TRUE(wait_until([&] { return !engine_token(app_pid()); }, 30s));
  auto status = invoke("get_auth_status");
  EXPECT_EQ(status["ok"]["authed"], false);

  expect_no_secret_in_any_log();
  EXPECT_EQ(quit(), 0);
}

// The native listener restarts the engine on a token refresh, and the page asks the same on the
// same event: one refresh, one new engine.
TEST_F(AccountE2e, OneRefreshRestartsTheEngineOnce) {
  auto session = stub.mint_session("hud-before-launch");
  auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto first_token = session["access_token"].get<std::string>();
  // The token is far from its expiry: the refresh loop sleeps, and the refresh here is the session
  // probe's, once the back end rejects the token.
  start_app(signed_in_items(session, now + 3600, now + 7200));
  ASSERT_TRUE(wait_until([&] { return engine_token(app_pid()) == first_token; }, 60s)) << read_text(hud_log());
  // The page reads the auth status once its listeners are attached. Its own first session-status
  // poll and its boot check ask the back end too: the rejection scripted below is for the test's
  // check alone.
  auto page_settled = [&] {
    return eval("authStatusCache !== null && authStatusCache.authed === true && cachedSessionStatus !== null") ==
               true &&
           read_text(hud_log()).find("[syscheck] DONE ") != std::string::npos;
  };
  ASSERT_TRUE(wait_until(page_settled, 60s));
  auto launches = [&] { return sidecar_test::occurrences(read_text(hud_log()), "[zarn-sidecar] launching: "); };
  auto launched_before = launches();

  stub.script("GET /session-status",
              json::array({{{"status", 401}, {"body", {{"error", {{"code", "token_expired"}}}}}}}));
  auto checked = invoke("run_system_check", {{"audioMode", "stereo"}});
  ASSERT_TRUE(checked.contains("ok")) << checked.dump();
  EXPECT_EQ(checked["ok"][0]["status"], "ok") << checked.dump();
  ASSERT_EQ(stub.requests_to("POST /token-refresh").size(), 1u);
  auto second_token = item("access_token").value_or("");
  ASSERT_NE(second_token, first_token);
  ASSERT_TRUE(wait_until([&] { return engine_token(app_pid()) == second_token; }, 60s)) << read_text(hud_log());
  auto engine = e2e::children_named(app_pid(), "bun");
  // Once the page's own restart has been answered, the engine is still the one the native
  // listener's restart started.
  ASSERT_TRUE(wait_until(
      [&] { return eval("logBuffer.some((e) => e.text.includes('zarn-sidecar restart requested'))") == true; }, 60s));
  auto log = read_text(hud_log());
  EXPECT_EQ(sidecar_test::occurrences(log, "[zarn-sidecar] restart: killed via"), 1u) << log;
  EXPECT_EQ(sidecar_test::occurrences(log, "[zarn-sidecar] restart: joined the session change's restart"), 1u) << log;
  EXPECT_EQ(launches(), launched_before + 1);
  EXPECT_EQ(e2e::children_named(app_pid(), "bun"), engine);
  EXPECT_EQ(quit(), 0);
}

}  // namespace
