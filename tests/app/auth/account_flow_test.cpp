// The account's flows against the back-end stand-in (real Bun, real HTTP, the real loopback server
// and the stand-in browser), with the shell and the keychain in memory.
#include <barrier>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "account_test/backend_stub.hpp"
#include "auth/pkce.hpp"
#include "auth/sign_in.hpp"
#include "auth/sign_out.hpp"
#include "auth/status.hpp"
#include "auth/tokens.hpp"
#include "keychain/keychain.hpp"
#include "platform_keychain/fake_secret_store.hpp"
#include "session_status/session_status.hpp"

namespace auth {
namespace {

using account_test::json;
using namespace std::chrono_literals;
using platform_keychain::testing::FakeSecretStore;
using sidecar_test::wait_until;

std::string query_value(const std::string& url, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(url, m, std::regex("[?&]" + key + "=([^&]*)"))) return {};
  return auth_loopback::url_decode(m[1].str());
}

class AccountFlow : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub.ok());
    install_keychain_store(store);
    // handle_deep_link() is given only the app, so it has to reach the pending sign-in through it.
    app->manage(pkce);
    app->opener = [this](const std::string& url) { return browser.open(url); };
  }
  void TearDown() override {
    // Lets the browsers finish while the store is still installed. The result is not checked: one
    // that still runs after 20 s is stopped by the browser's destructor.
    wait_until([&] { return browser.idle(); }, 20s);
    install_keychain_store(nullptr);
  }

  std::optional<std::string> item(std::string_view name) { return *kc_get(name); }
  std::size_t count(std::string_view event) { return app->emitted(event).size(); }
  // Counts from the start of the test, not from this call; after one such event, a test that waits
  // for the next must pass 2.
  bool wait_event(std::string_view event, std::size_t n = 1) {
    return wait_until([&] { return count(event) >= n; }, 30s);
  }
  // The stand-in's session of this sign-in, with its tokens.
  json session(const std::string& id) {
    auto state = stub.state();
    for (auto& s : state["sessions"])
      if (s["id"] == id) return s;
    return json();
  }
  // Stores what a finished sign-in leaves in the keychain, without a browser and without an
  // auth-changed event, so tests count only the events of the step they try. ASSERT_TRUE ends only
  // this helper, not the calling test.
  void sign_in_through_stub(const std::string& device = "hud-flow-device") {
    auto minted = stub.mint_session(device);
    ASSERT_TRUE(persist_token_pair(minted["access_token"].get<std::string>(),
                                   minted["refresh_token"].get<std::string>(), minted["expires_in"],
                                   minted["refresh_expires_in"]));
    // The service's device_id is kept as server_device_id, because the item device_id holds this
    // installation's own identity.
    for (auto [item_name, key] :
         {std::pair{"user_id", "user_id"}, {"server_device_id", "device_id"}, {"session_id", "session_id"}})
      ASSERT_TRUE(kc_set(item_name, minted[key].get<std::string>()));
  }
  static std::size_t lines_with(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  static std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Nothing secret in what this process wrote.
  void expect_no_secret_in(const std::string& text) {
    // Asks the back end at the time of the call, so it belongs at the end of a flow, when the
    // codes and tokens exist. The failure message leaves out the text, which would print the
    // secret.
    for (const auto& secret : stub.secrets())
      EXPECT_EQ(text.find(secret), std::string::npos) << "a secret reached the log";
  }

  test_support::TempDir root;
  account_test::BackendStub stub;
  sidecar_test::ScopedEnv proxy{"VELMORA_PROXY_URL", stub.base()};
  sidecar_test::ScopedEnv web_app{"VELMORA_APP_URL", stub.base()};
  // Both switches start without a value, so the environment the tests are run in does not choose
  // the road.
  sidecar_test::ScopedEnv loopback{"SVC_USE_LOOPBACK", std::nullopt};
  sidecar_test::ScopedEnv hud_loopback{"HUD_USE_LOOPBACK", std::nullopt};
  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
  std::shared_ptr<shell::testing::FakeApp> app = std::make_shared<shell::testing::FakeApp>(root.path());
  std::shared_ptr<PkceState> pkce = std::make_shared<PkceState>();
  account_test::StandInBrowser browser;
};

TEST_F(AccountFlow, LoopbackSignInStoresTheSessionAndAnnouncesIt) {
  sidecar_test::CapturedStderr err;
  // Taken before the flow, so the expiry check below can be a lower bound: the token is issued at
  // or after this second, however slow the machine is.
  auto started = unix_now();
  auto result = sign_in(app, *pkce);
  ASSERT_TRUE(result) << result.error();
  auto login_url = (*result)["login_url"].get<std::string>();
  EXPECT_EQ((*result)["browser_opened"], true);
  EXPECT_TRUE(login_url.starts_with(stub.base() + "/login?redirect=http%3A%2F%2F127.0.0.1%3A")) << login_url;
  EXPECT_EQ(app->opened_urls(), std::vector<std::string>{login_url});

  // sign_in() returns while the browser is still at work, so the exchange and the keychain are
  // looked at only after this event.
  ASSERT_TRUE(wait_event("auth-changed")) << browser.log_text() << err.text();
  EXPECT_NE(browser.log_text().find("(signed-in page)"), std::string::npos) << browser.log_text();

  // The exchange proved the verifier behind the challenge and named the loopback redirect.
  auto exchanges = stub.requests_to("POST /oauth-exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  auto body = exchanges[0]["body"];
  EXPECT_EQ(code_challenge(body["code_verifier"].get<std::string>()), query_value(login_url, "code_challenge"));
  EXPECT_EQ(body["redirect_uri"], query_value(login_url, "redirect"));
  EXPECT_EQ(body["platform"], "macos");
  EXPECT_EQ(body["app_version"], "0.1.0");
  EXPECT_EQ(body["device_id"], *item("device_id"));

  auto s = session(item("session_id").value_or(""));
  ASSERT_FALSE(s.is_null());
  EXPECT_EQ(item("access_token"), s["access_tokens"][0].get<std::string>());
  EXPECT_EQ(item("refresh_token"), s["refresh_token"].get<std::string>());
  EXPECT_EQ(item("user_id"), "local-test-user");
  EXPECT_EQ(item("server_device_id"), s["server_device_id"].get<std::string>());
  auto expires = parse_unix_secs(item("token_expires_at").value_or(""));
  ASSERT_TRUE(expires);
  EXPECT_GE(*expires, started + 3600);
  EXPECT_TRUE(item("refresh_token_expires_at"));
  EXPECT_FALSE(pkce->pending);

  EXPECT_TRUE(
      std::regex_search(err.text(), std::regex(R"(\[auth\] loopback callback received code_len=\d+ state_len=22)")))
      << err.text();
  expect_no_secret_in(err.text());
}

// The second call must return the first answer unchanged, with the same login address, and open no
// second page. With a new state, the callback of the page the person already has open would no
// longer match.
TEST_F(AccountFlow, ASecondSignInWithinAMinuteAnswersThePendingFlow) {
  app->opener = [](const std::string&) { return base::Result<void>{}; };  // the person has not finished yet
  sidecar_test::CapturedStderr err;
  auto first = sign_in(app, *pkce);
  auto second = sign_in(app, *pkce);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(app->opened_urls().size(), 1u);
  // The two calls may straddle a second boundary on a busy machine.
  EXPECT_TRUE(
      std::regex_search(err.text(), std::regex(R"(\[auth\] sign_in debounced — pending flow started [01]s ago)")))
      << err.text();
  auto text = err.text();
  EXPECT_EQ(text.find("[auth] loopback bound"), text.rfind("[auth] loopback bound")) << text;  // one server only
  EXPECT_TRUE(cancel_sign_in(*pkce));
  EXPECT_FALSE(pkce->pending);
  EXPECT_NE(err.text().find("[auth] sign_in cancelled — pending PKCE state cleared"), std::string::npos);
}

TEST_F(AccountFlow, ACallbackWithAnotherStateIsRefusedAndTheFlowStillCompletes) {
  app->opener = [](const std::string&) { return base::Result<void>{}; };
  auto result = sign_in(app, *pkce);
  ASSERT_TRUE(result);
  auto login_url = (*result)["login_url"].get<std::string>();
  auto redirect = query_value(login_url, "redirect");
  // Another page or program on this machine tries to hand over a code of its own.
  auto forged = (*http::client())
                    ->send({"GET", redirect + "?code=evil&state=" + generate_state_nonce(), std::nullopt, "", 5s, {}});
  ASSERT_TRUE(forged);
  // The refusal must not use up the flow: pending stays, and the browser's real callback then
  // completes on the same server.
  EXPECT_EQ(forged->status, 400);
  EXPECT_TRUE(pkce->pending);
  ASSERT_TRUE(browser.open(login_url));
  ASSERT_TRUE(wait_event("auth-changed")) << browser.log_text();
  EXPECT_EQ(stub.requests_to("POST /oauth-exchange").size(), 1u);
}

TEST_F(AccountFlow, AForgedDeepLinkLeavesTheSignInRunning) {
  app->opener = [](const std::string&) { return base::Result<void>{}; };  // the person is still signing in
  sidecar_test::CapturedStderr err;
  auto result = sign_in(app, *pkce);
  ASSERT_TRUE(result);
  auto login_url = (*result)["login_url"].get<std::string>();

  // Any program on this machine can open a sonavox: link with a code and a state of its own.
  handle_deep_link(app, "sonavox://auth-callback?code=x&state=y");
  ASSERT_EQ(count("auth-error"), 1u);
  EXPECT_EQ(app->emitted("auth-error")[0].payload, "state nonce mismatch — possible CSRF, aborting");
  EXPECT_TRUE(pkce->pending);
  // The state is compared before the service is asked, so the foreign code is not sent on.
  EXPECT_EQ(stub.requests_to("POST /oauth-exchange").size(), 0u);

  // The flow's loopback server still waits, and the browser's callback signs the person in.
  ASSERT_TRUE(browser.open(login_url));
  ASSERT_TRUE(wait_event("auth-changed")) << browser.log_text() << err.text();
  EXPECT_EQ(stub.requests_to("POST /oauth-exchange").size(), 1u);
  EXPECT_FALSE(pkce->pending);
}

TEST_F(AccountFlow, ATimedOutWaiterDropsOnlyItsOwnFlow) {
  app->opener = [](const std::string&) { return base::Result<void>{}; };
  sidecar_test::CapturedStderr err;
  // The server waits 300 ms for a callback, and a debounce window of 0 s lets the second sign_in()
  // below start a flow of its own instead of answering with a pending one.
  SignInOptions short_wait{300ms, 0s, {}};
  auto timed_out = [&](std::size_t n) {
    return wait_until(
        [&] { return lines_with(err.text(), "[auth] loopback timed out — user did not complete sign-in") == n; }, 10s);
  };
  ASSERT_TRUE(sign_in(app, *pkce, short_wait));
  ASSERT_TRUE(timed_out(1)) << err.text();
  EXPECT_FALSE(pkce->pending);

  // A newer flow put in its place behind its back (its server not stopped) outlives it.
  ASSERT_TRUE(sign_in(app, *pkce, short_wait));
  {
    std::lock_guard lock(pkce->mutex);
    // Its state differs from that of the waiting flow. The waiter has to compare before it clears,
    // or its timeout would throw away a sign-in it does not own.
    pkce->pending = PendingAuth{generate_code_verifier(), "newer-flow-state", "about:newer", unix_now(), {}};
  }
  ASSERT_TRUE(timed_out(2)) << err.text();
  std::lock_guard lock(pkce->mutex);
  ASSERT_TRUE(pkce->pending);
  EXPECT_EQ(pkce->pending->state, "newer-flow-state");
  EXPECT_EQ(count("auth-error"), 0u);
}

TEST_F(AccountFlow, ACancelledOrReplacedFlowTakesItsServerDown) {
  app->opener = [](const std::string&) { return base::Result<void>{}; };
  sidecar_test::CapturedStderr err;
  // With no debounce each sign_in() starts a new flow. The 30 s wait is longer than the 5 s checks
  // below, so a server that goes down within one of them was stopped and did not time out.
  SignInOptions no_debounce{30s, 0s, {}};
  auto redirect_of = [](const base::Result<base::Json>& flow) { return query_value((*flow)["login_url"], "redirect"); };
  // A request the server answers 400 while it serves; the system refuses it once the server is gone.
  auto served = [](const std::string& redirect) {
    return (*http::client())->send({"GET", redirect, std::nullopt, "", 2s, {}}).has_value();
  };

  auto cancelled = sign_in(app, *pkce, no_debounce);
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(served(redirect_of(cancelled)));
  ASSERT_TRUE(cancel_sign_in(*pkce));
  // The server may still answer for a moment after the cancel, so the test tries again for up to 5
  // s.
  EXPECT_TRUE(wait_until([&] { return !served(redirect_of(cancelled)); }, 5s));

  auto replaced = sign_in(app, *pkce, no_debounce);
  auto current = sign_in(app, *pkce, no_debounce);
  ASSERT_TRUE(replaced && current);
  EXPECT_TRUE(wait_until([&] { return !served(redirect_of(replaced)); }, 5s));
  EXPECT_TRUE(served(redirect_of(current)));

  // Both waiters end without telling the page of a failure nobody asked about.
  EXPECT_TRUE(wait_until([&] { return lines_with(err.text(), "[auth] loopback stopped") == 2; }, 5s)) << err.text();
  EXPECT_EQ(count("auth-error"), 0u);
  ASSERT_TRUE(cancel_sign_in(*pkce));
}

TEST_F(AccountFlow, SchemeRoadHandsTheCallbackToTheDesktop) {
  // A desktop whose handler of other schemes writes down what it was given.
  auto handed = root / "handed.txt";
  auto bin = root / "bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    // printf adds no newline, so the file holds exactly the address the script was given.
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << handed.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // The changed PATH goes to this browser's process, not to the test's own; with bin in front,
  // xdg-open is the script above and not the desktop's.
  account_test::StandInBrowser desktop_browser({{"PATH", bin.string() + ":" + std::getenv("PATH")}});
  app->opener = [&](const std::string& url) { return desktop_browser.open(url); };
  // The two switches disagree: SVC_USE_LOOPBACK says no and HUD_USE_LOOPBACK says 1. The scheme
  // redirect expected below shows that the first one wins.
  sidecar_test::ScopedEnv no_loopback("SVC_USE_LOOPBACK", "no");
  sidecar_test::ScopedEnv hud("HUD_USE_LOOPBACK", "1");

  sidecar_test::CapturedStderr err;
  auto result = sign_in(app, *pkce);
  ASSERT_TRUE(result);
  EXPECT_EQ(query_value((*result)["login_url"], "redirect"), "sonavox://auth-callback");
  // The shell creates the file before printf fills it, so existence alone would let the test read
  // an empty one.
  ASSERT_TRUE(
      wait_until([&] { return std::filesystem::exists(handed) && std::filesystem::file_size(handed) > 0; }, 30s))
      << desktop_browser.log_text();
  std::ifstream in(handed);
  std::string callback((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(callback.starts_with("sonavox://auth-callback?code=")) << callback;

  // A link to another route is logged with the value replaced by its length, token=abc as
  // token=<3>, and does not count as a sign-in.
  handle_deep_link(app, "sonavox://open-settings?token=abc");
  handle_deep_link(app, callback);
  ASSERT_EQ(count("auth-changed"), 1u);
  auto exchanges = stub.requests_to("POST /oauth-exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_FALSE(exchanges[0]["body"].contains("redirect_uri"));
  EXPECT_NE(err.text().find("[auth] unknown deep-link route: sonavox://open-settings?token=<3>"), std::string::npos);
  expect_no_secret_in(err.text());
  // desktop_browser is local and its destructor kills what still runs, so the test lets it finish
  // first.
  EXPECT_TRUE(wait_until([&] { return desktop_browser.idle(); }, 20s));
}

TEST_F(AccountFlow, ExchangeFailures) {
  sidecar_test::CapturedStderr err;
  // Puts a flow with a known state in place directly, without a server or a browser. It is called
  // again before the later cases, so they do not depend on what the one before left.
  auto pend = [&] {
    std::lock_guard lock(pkce->mutex);
    pkce->pending = PendingAuth{generate_code_verifier(), "the-state", "u", unix_now()};
  };
  EXPECT_EQ(complete_oauth_exchange_from_params(app, "c", "s", std::nullopt).error(),
            "no pending auth flow — did you click Sign In first?");
  pend();
  EXPECT_EQ(complete_oauth_exchange_from_params(app, "c", "another", std::nullopt).error(),
            "state nonce mismatch — possible CSRF, aborting");
  ASSERT_TRUE(pkce->pending);  // a mismatch leaves the flow for its real callback
  EXPECT_EQ(pkce->pending->state, "the-state");

  pend();
  auto refused = complete_oauth_exchange_from_params(app, "unknown-code", "the-state", std::nullopt);
  EXPECT_EQ(refused.error(),
            R"(oauth-exchange 400 Bad Request: {"error":{"code":"invalid_grant","message":"Unknown or used code."}})");

  // A 200 reply without session_id. It does carry an access_token, yet the keychain has none
  // afterwards: the reply must decode as a whole before its tokens are stored.
  stub.script("POST /oauth-exchange", json::array({{{"status", 200},
                                                    {"body",
                                                     {{"access_token", "a"},
                                                      {"refresh_token", "r"},
                                                      {"expires_in", 1},
                                                      {"refresh_expires_in", 2},
                                                      {"user_id", "u"},
                                                      {"device_id", "d"}}}}}));
  pend();
  EXPECT_EQ(complete_oauth_exchange_from_params(app, "c", "the-state", std::nullopt).error(),
            "oauth-exchange decode: missing field `session_id`");
  EXPECT_FALSE(item("access_token"));

  {
    // Port 1 on the loopback is taken to have no listener, so the request fails before there is an
    // HTTP reply.
    sidecar_test::ScopedEnv gone("VELMORA_PROXY_URL", "http://127.0.0.1:1");
    pend();
    auto unreachable = complete_oauth_exchange_from_params(app, "c", "the-state", std::nullopt);
    EXPECT_TRUE(unreachable.error().starts_with("oauth-exchange request: ")) << unreachable.error();
  }

  // On the scheme road a failure is announced to the page too.
  handle_deep_link(app, "sonavox://auth-callback?state=x");
  // This is the first auth-error, after five failed calls above:
  // complete_oauth_exchange_from_params() only returns its error, and handle_deep_link() is what
  // announces one.
  ASSERT_EQ(count("auth-error"), 1u);
  EXPECT_EQ(app->emitted("auth-error")[0].payload, "missing 'code' in callback");
  EXPECT_NE(err.text().find("[auth] oauth exchange failed: missing 'code' in callback"), std::string::npos);
  EXPECT_EQ(count("auth-changed"), 0u);
}

// Two callers refresh at the same moment, and both must succeed with one request to the service.
// If each sent the same refresh token, the second would present one already retired, which the
// service refuses as reuse, as the "reused" case of the table test below shows. The rounds repeat
// to give the race several chances.
TEST_F(AccountFlow, RacingRefreshesAskTheServiceOnce) {
  for (int round = 0; round < 5; ++round) {
    sign_in_through_stub();
    // The refresh takes a while, as over a real network: the second caller comes while it runs.
    stub.script("POST /token-refresh", json::array({{{"delay_ms", 200}}}));
    auto before = stub.requests_to("POST /token-refresh").size();
    auto refreshed_before = count("token-refreshed");
    // Holds each thread until the other has arrived, so they call refresh_token() together.
    std::barrier start(2);
    base::Result<void> results[2];
    std::thread racers[2];
    for (int i = 0; i < 2; ++i)
      racers[i] = std::thread([&, i] {
        start.arrive_and_wait();
        results[i] = refresh_token(app);
      });
    for (auto& t : racers) t.join();
    EXPECT_TRUE(results[0]) << results[0].error();
    EXPECT_TRUE(results[1]) << results[1].error();
    EXPECT_EQ(stub.requests_to("POST /token-refresh").size(), before + 1) << "round " << round;
    EXPECT_EQ(count("token-refreshed"), refreshed_before + 1);
    auto s = session(*item("session_id"));
    EXPECT_TRUE(s["revoked"].is_null()) << s.dump();
    EXPECT_EQ(item("refresh_token"), s["refresh_token"].get<std::string>());
  }
}

TEST_F(AccountFlow, RefreshAnswersTable) {
  // error_prefix is empty for a refresh that must succeed; otherwise only the start of the message
  // is compared. expired is set when the page must hear auth-expired, and wiped tells whether the
  // stored session must be gone. The two part ways for the session cap, where the page is told but
  // the tokens stay.
  struct Case {
    std::string name;
    json reply;  // scripted answer; null for the stand-in's own
    bool reuse_retired = false;
    std::string error_prefix;
    std::optional<json> expired;  // the auth-expired payload
    bool wiped = false;
  };
  const std::string cap_body = R"({"error":{"code":"session_cap_elapsed","message":"Daily limit"}})";
  // The outcome turns on the kind of failure. The 401 and 403 refusals wipe the session, except
  // the 401 whose body has the code session_cap_elapsed, which is announced but keeps it. A 500 or
  // a reply that cannot be decoded leaves the tokens in place and announces nothing, so a later
  // try can still use them.
  const Case cases[] = {
      {"ok", nullptr, false, "", std::nullopt, false},
      {"capped",
       {{"status", 401}, {"body", cap_body}},
       false,
       "token refresh rejected (401 Unauthorized): " + cap_body,
       json{{"reason", "session_cap_elapsed"}, {"status", 401}, {"wiped", false}},
       false},
      {"refused",
       {{"status", 403}, {"body", "nope"}},
       false,
       "token refresh rejected (403 Forbidden): nope",
       json{{"reason", "session_expired"}, {"status", 403}, {"wiped", true}},
       true},
      {"reused", nullptr, true,
       R"(token refresh rejected (401 Unauthorized): {"error":{"code":"refresh_reuse_detected")",
       json{{"reason", "session_expired"}, {"status", 401}, {"wiped", true}}, true},
      {"server error",
       {{"status", 500}, {"body", "x"}},
       false,
       "token-refresh 500 Internal Server Error: x",
       std::nullopt,
       false},
      {"undecodable",
       {{"status", 200}, {"body", {{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", 5}}}},
       false,
       "token-refresh decode: missing field `refresh_expires_in`",
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_through_stub();
    ASSERT_TRUE(kc_set("device_id", "hud-kept"));
    if (c.reuse_retired) {
      auto old = *item("refresh_token");
      // This refresh retires the old token. It runs before the counters are read, so its events do
      // not count below.
      ASSERT_TRUE(refresh_token(app));
      ASSERT_TRUE(kc_set("refresh_token", old));  // a stale copy, as a second holder would have
    }
    if (!c.reply.is_null()) stub.script("POST /token-refresh", json::array({c.reply}));
    auto pair_before = std::pair{item("access_token"), item("refresh_token")};
    auto expired_before = count("auth-expired");
    auto changed_before = count("auth-changed");
    auto result = refresh_token(app);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_NE(item("access_token"), pair_before.first);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
    EXPECT_EQ(item("device_id"), "hud-kept");
    if (c.wiped) {
      for (auto name : kRefusalWipeOrder) EXPECT_FALSE(item(name)) << name;
    } else {
      EXPECT_EQ(std::pair(item("access_token"), item("refresh_token")), pair_before);
    }
    if (c.expired) {
      ASSERT_EQ(count("auth-expired"), expired_before + 1);
      EXPECT_EQ(app->emitted("auth-expired").back().payload.dump(), c.expired->dump());
      // The page is told that the sign-in changed even when the tokens were kept.
      EXPECT_EQ(count("auth-changed"), changed_before + 1);
    } else {
      EXPECT_EQ(count("auth-expired"), expired_before);
      EXPECT_EQ(count("auth-changed"), changed_before);
    }
  }
  // The last case keeps its tokens, so they are removed by hand to reach the answer for a missing
  // refresh token.
  for (auto name : kRefusalWipeOrder) ASSERT_TRUE(kc_delete(name));
  EXPECT_EQ(refresh_token(app).error(), "no refresh token in Keychain — user must sign in");
}

TEST_F(AccountFlow, SignOutTellsTheServiceAndAlwaysWipes) {
  sidecar_test::CapturedStderr err;
  sign_in_through_stub();
  ASSERT_TRUE(kc_set("device_id", "hud-kept"));
  auto token = *item("access_token");
  // The scope "ALL" is not taken for "all": it is sent as "this", so the other devices stay signed
  // in.
  EXPECT_TRUE(sign_out_scoped(app, "ALL"));
  auto calls = stub.requests_to("POST /auth/sign-out-desktop");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"], json({{"scope", "this"}}));
  EXPECT_EQ(calls[0]["authorization"], "Bearer " + token);
  for (auto name : kRefusalWipeOrder) EXPECT_FALSE(item(name)) << name;
  EXPECT_EQ(item("device_id"), "hud-kept");
  EXPECT_EQ(count("auth-changed"), 1u);
  EXPECT_NE(err.text().find("[auth] server-side sign-out ok (scope=this)"), std::string::npos);

  // Signed out already: nothing to tell the service, the local sign-out still happens.
  EXPECT_TRUE(sign_out(app));
  EXPECT_EQ(stub.requests_to("POST /auth/sign-out-desktop").size(), 1u);
  EXPECT_EQ(count("auth-changed"), 2u);

  // A 404 is not worth a line.
  sign_in_through_stub();
  stub.script("POST /auth/sign-out-desktop", json::array({{{"status", 404}}}));
  auto lines_before = lines(err.text());
  EXPECT_TRUE(sign_out(app));
  EXPECT_EQ(lines(err.text()), lines_before);
  expect_no_secret_in(err.text());
}

TEST_F(AccountFlow, OneSignOutAtATime) {
  sidecar_test::CapturedStderr err;
  sign_in_through_stub();
  // The 600 ms delay keeps the first sign-out in flight long enough for the other thread to meet
  // it.
  stub.script("POST /auth/sign-out-desktop", json::array({{{"delay_ms", 600}}}));
  std::barrier start(2);
  std::thread racers[2];
  for (auto& t : racers)
    t = std::thread([&] {
      start.arrive_and_wait();
      EXPECT_TRUE(sign_out(app));
    });
  for (auto& t : racers) t.join();
  EXPECT_EQ(stub.requests_to("POST /auth/sign-out-desktop").size(), 1u);
  EXPECT_EQ(count("auth-changed"), 1u);
  EXPECT_NE(err.text().find("[auth] sign_out debounced — another sign-out in flight"), std::string::npos);
  // The flag is down again afterwards.
  EXPECT_TRUE(sign_out(app));
  // A flag left up would debounce this call and leave the count at 1.
  EXPECT_EQ(count("auth-changed"), 2u);
}

TEST_F(AccountFlow, SignOutOfEveryDeviceAndResetTheIdentity) {
  sign_in_through_stub("hud-this-mac");
  // A second session on the back end, whose tokens are not in this keychain. It ends only if the
  // sign-out reaches beyond this device, which the check of all sessions below relies on.
  auto elsewhere = stub.mint_session("hud-other-mac");
  auto device_before = ensure_device_id().value();
  EXPECT_TRUE(reset_device_identity(app));
  auto calls = stub.requests_to("POST /auth/sign-out-desktop");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"], json({{"scope", "all"}}));
  auto state = stub.state();
  for (auto& s : state["sessions"]) EXPECT_FALSE(s["revoked"].is_null()) << s.dump();  // both devices
  // Looked at before get_auth_status(), which answers with a new identity when there is none.
  EXPECT_FALSE(item("device_id"));
  EXPECT_EQ(count("auth-changed"), 1u);
  auto status = get_auth_status();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["authed"], false);
  auto device_after = (*status)["device_id"].get<std::string>();
  EXPECT_TRUE(device_after.starts_with("hud-"));
  EXPECT_NE(device_after, device_before);
}

TEST_F(AccountFlow, SessionStatusPassesTheRecordThroughAndRemembersTheDataPlane) {
  EXPECT_EQ(session_status::get_session_status(app).error(), "not signed in");
  sign_in_through_stub();
  auto auto_file = root / "data/dataplane.auto.txt";
  auto stored = [&] {
    std::ifstream in(auto_file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  sidecar_test::CapturedStderr err;
  // The blanks and the closing slash tell the two results apart: the record must come back
  // untouched, while the file gets the normalised form.
  stub.config({{"data_plane_url", "  https://data.example.test/  "}});
  auto record = session_status::get_session_status(app);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ((*record)["session_id"], *item("session_id"));
  EXPECT_EQ((*record)["data_plane_url"], "  https://data.example.test/  ");
  EXPECT_EQ(stored(), "https://data.example.test");
  // The same address again: the file is not written a second time.
  auto written = std::filesystem::last_write_time(auto_file);
  // Leaves time for a second write to show in the file's timestamp.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(session_status::get_session_status(app));
  EXPECT_EQ(std::filesystem::last_write_time(auto_file), written);

  stub.config({{"data_plane_url", "http://plain.example.test"}});
  ASSERT_TRUE(session_status::get_session_status(app));
  EXPECT_NE(err.text().find(R"([endpoint] IGNORED data_plane_url "http://plain.example.test" — not an https origin)"),
            std::string::npos)
      << err.text();
  stub.config({{"data_plane_url", 5}});
  auto numbered = session_status::get_session_status(app);
  ASSERT_TRUE(numbered);
  EXPECT_EQ((*numbered)["data_plane_url"], 5);
  // Neither the http address nor the number replaced the last good address in the file, though
  // both calls succeeded.
  EXPECT_EQ(stored(), "https://data.example.test");

  // Three kinds of failure follow, each with its own prefix: a 200 whose body is no JSON, an HTTP
  // refusal, and a service that cannot be reached.
  stub.script("GET /session-status", json::array({{{"status", 200}, {"body", "not json"}}}));
  EXPECT_TRUE(session_status::get_session_status(app).error().starts_with("parse json: "));
  stub.script("GET /session-status", json::array({{{"status", 401}, {"body", R"({"error":"expired"})"}}}));
  EXPECT_EQ(session_status::get_session_status(app).error(), R"(HTTP 401 Unauthorized: {"error":"expired"})");
  sidecar_test::ScopedEnv gone("VELMORA_PROXY_URL", "http://127.0.0.1:1");
  EXPECT_TRUE(session_status::get_session_status(app).error().starts_with("request failed: "));
}

TEST(DataPlaneUrl, Normalisation) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"https://data.example/", "https://data.example"},
      {" https://data.example/// \n", "https://data.example"},
      {"https://data.example/v1/", "https://data.example/v1"},
      {"http://data.example", std::nullopt},
      {"HTTPS://data.example", std::nullopt},
      {"", std::nullopt},
      {" / ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_status::normalise_data_plane_url(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace auth
