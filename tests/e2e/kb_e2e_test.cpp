// The knowledge base and reports end to end: the real Sonavox under the private desktop, its page
// driven through WebKit's inspector, the back-end stand-in with its browser, and the Bun engine
// stand-in. A person signs in on the sign-in screen; the page asks for a sync, both tiers arrive,
// a newer version reloads the engine's index in place, and the reports made on the way (the first
// sign-in's, one by hand from Settings) reach the stand-in without a secret in them.
#include <csignal>
#include <fstream>
#include <set>
#include <thread>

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

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Screenshots land beside the test program, for a person to look at.
void screenshot(const std::string& name) {
  auto out = sidecar_test::build_dir() / "tests/e2e" / (name + ".png");
  (void)process::run_capture("import", {"-window", "root", out.string()});
}

class KbE2e : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(e2e::sonavox_exe()) || !std::getenv("DISPLAY"))
      GTEST_SKIP() << "needs the Sonavox program and a display";
    ASSERT_TRUE(stub.ok());
    std::signal(SIGPIPE, SIG_IGN);
    inspector_port = sidecar_test::free_port();
    auto env = e2e::stand_in_env(stub.base(), inspector_port);
    app.emplace(env, [](const fs::path& root) { return e2e::prepare_stand_in_desktop(root, {}); });
    ASSERT_EQ(app->error(), "");
    auto attached = e2e::PageDriver::attach(inspector_port, 90s);
    ASSERT_TRUE(attached) << attached.error();
    driver = std::move(*attached);
    ASSERT_TRUE(wait_until([&] { return eval("typeof window.__SONAVOX__ === 'object'") == true; }, 60s));
    // The app's knowledge-base events as the page hears them.
    eval(R"((() => {
      window.__kb = [];
      for (const n of ['kb-synced', 'kb-up-to-date', 'kb-synced-common', 'kb-synced-personal', 'kb-tier-failed'])
        window.__SONAVOX__.event.listen(n, (e) => window.__kb.push([n, e.payload]));
      return true;
    })())");
  }

  void TearDown() override {
    if (HasFailure() && app)
      std::cerr
          << "--- hud.log ---\n"
          << read_text(data_dir() / "logs/hud.log") << "--- page ---\n"
          << eval("logBuffer.filter((e) => /kb|report|auth/.test(e.text)).map((e) => e.level + ' ' + e.text)").dump(1)
          << "\n";
    driver.reset();
    if (app && !app->child().reaped()) {
      ::kill(app->child().pid(), SIGTERM);
      if (!app->child().wait_for(40s, 50ms).value_or(std::nullopt)) (void)app->child().kill();
    }
    app.reset();
  }

  json eval(const std::string& expression) {
    auto value = driver->evaluate(expression);
    return value ? *value : json("evaluate failed: " + value.error());
  }
  bool page(const std::string& condition, std::chrono::milliseconds limit = 60s) {
    return wait_until([&] { return eval(condition) == true; }, limit);
  }
  json kb_events() { return eval("window.__kb"); }
  std::size_t kb_count(const std::string& name) {
    std::size_t n = 0;
    for (auto& e : kb_events()) n += e[0] == name;
    return n;
  }
  json reports() { return stub.get("/test/reports"); }
  fs::path data_dir() const { return app->root() / "home/.local/share/com.sonavox.app"; }

  account_test::BackendStub stub;
  std::optional<e2e::AppUnderTest> app;
  std::uint16_t inspector_port = 0;
  std::unique_ptr<e2e::PageDriver> driver;
};

TEST_F(KbE2e, SignInSyncsBothTiersReloadsTheEngineAndUploadsReportsWithoutSecrets) {
  // Signed out: the sign-in screen covers the HUD.
  ASSERT_TRUE(page("document.body.classList.contains('velmora-signed-out') && !byId('signInScreen').hidden"));
  EXPECT_EQ(eval("document.querySelector('.signin-card').dataset.signinState"), "idle");
  std::this_thread::sleep_for(5s);  // the window maps and paints well after the page says so
  screenshot("kb-e2e-signin-screen");

  // The person clicks "Sign in with Velmora"; the stand-in browser signs in as the local user.
  eval("byId('signInBtn').click(), true");
  ASSERT_TRUE(page("document.body.classList.contains('velmora-signed-in')", 90s))
      << read_text(app->root() / "browser.log");
  EXPECT_EQ(eval("getComputedStyle(byId('signInScreen')).display"), "none");

  // The page's sync request brings both tiers, laid out per tier, each with its version.
  ASSERT_TRUE(wait_until([&] { return kb_count("kb-synced") >= 1; }, 60s)) << kb_events().dump();
  const auto kb = data_dir() / "kb";
  EXPECT_EQ(read_text(kb / "_common/version.txt"), "common-v1");
  EXPECT_EQ(read_text(kb / "local-test-user/version.txt"), "personal-v1");
  for (auto tier : {"_common", "local-test-user"}) {
    EXPECT_TRUE(fs::exists(kb / tier / "embeddings.bin")) << tier;
    EXPECT_TRUE(fs::exists(kb / tier / "embeddings.json")) << tier;
  }
  EXPECT_EQ(kb_events()[0], json::array({"kb-synced-common", "common-v1"}));
  // The first sync of the page reloads nothing: the engine starts with the fresh files.
  EXPECT_TRUE(page("logBuffer.some((e) => e.text.startsWith('kb-synced: skipping reload'))", 10s));

  // A newer personal tier: the next sync reloads the running engine's index in place.
  auto bin = stub.post("/test/kb/file", {{"name", "personal-v2.bin"}, {"text", "second personal embeddings"}});
  stub.post("/test/kb/file", {{"name", "personal-v2.json"}, {"text", R"({"v":2})"}});
  stub.post("/test/kb/manifest", {{"body",
                                   {{"common",
                                     {{"version", "common-v1"},
                                      {"embeddings_url", "{base}/kb/files/common.bin"},
                                      {"metadata_url", "{base}/kb/files/common.json"}}},
                                    {"personal",
                                     {{"version", "personal-v2"},
                                      {"checksum", "sha256:" + bin["sha256"].get<std::string>()},
                                      {"embeddings_url", "{base}/kb/files/personal-v2.bin"},
                                      {"metadata_url", "{base}/kb/files/personal-v2.json"}}}}}});
  // The engine restarted on the sign-in: the reload needs it listening again.
  ASSERT_NE(app->wait_for_children(60s).first, 0);
  eval("window.__SONAVOX__.event.emit('kb-should-sync'), true");
  ASSERT_TRUE(wait_until([&] { return kb_count("kb-synced") >= 2; }, 60s)) << kb_events().dump();
  EXPECT_EQ(read_text(kb / "local-test-user/embeddings.bin"), "second personal embeddings");
  // The engine stand-in's own answer: it counted the reload.
  EXPECT_TRUE(page(R"(logBuffer.some((e) => /^kb hot-reloaded \{"ok":true,"reloads":1\}$/.test(e.text)))", 30s));

  // Reports: the first sign-in's own, and one made by hand from Settings once the flush that follows
  // the sign-in has answered. A pair still on its way up when a flush lists the folder counts as
  // pending and may go twice; one that went up before the flush never does.
  ASSERT_TRUE(page("logBuffer.some((e) => e.text.startsWith('report retry: '))"));
  eval("byId('dumpLogsBtn').click(), true");
  ASSERT_TRUE(wait_until(
      [&] {
        std::set<std::string> reasons;
        for (auto& r : reports()) reasons.insert(r["reason"].get<std::string>());
        return reasons.contains("manual") && reasons.contains("signin_ok");
      },
      60s))
      << reports().dump().substr(0, 2000);
  auto engine_token = eval("new URL(wsUrl()).searchParams.get('token')").get<std::string>();
  ASSERT_FALSE(engine_token.empty());
  auto secrets = stub.secrets();
  secrets.push_back(engine_token);
  for (auto& r : reports()) {
    const auto log = r["log"].get<std::string>();
    const auto html = r["html"].get<std::string>();
    EXPECT_TRUE(log.starts_with("# Velmora AI diagnostic report\n# reason: " + r["reason"].get<std::string>()));
    EXPECT_NE(log.find("token=***"), std::string::npos);
    EXPECT_TRUE(html.starts_with("<!doctype html>\n<!--\n  Velmora AI DOM snapshot"));
    for (const auto& secret : secrets) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the " << r["reason"] << " report's log";
      EXPECT_EQ(html.find(secret), std::string::npos) << "a secret in the " << r["reason"] << " report's snapshot";
    }
  }
  // Each uploaded pair carries its marker, and the one made after the flush went up once. A marker
  // is written once the back end has answered its upload, a moment after the stand-in counted it.
  auto markers = [&] {
    std::size_t n = 0;
    for (auto& entry : fs::directory_iterator(data_dir() / "logs")) n += entry.path().extension() == ".uploaded";
    return n;
  };
  auto pairs = [&] {
    std::set<std::string> logs;
    for (auto& r : reports()) logs.insert(r["log"].get<std::string>());
    return logs.size();
  };
  EXPECT_TRUE(wait_until([&] { return markers() == pairs(); }, 30s))
      << markers() << " markers for " << pairs() << " pairs";
  std::size_t manual = 0;
  for (auto& r : reports()) manual += r["reason"] == "manual";
  EXPECT_EQ(manual, 1u) << reports().dump().substr(0, 2000);
  screenshot("kb-e2e-signed-in-hud");
}

}  // namespace
