#include "auth/tokens.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "auth/sign_out.hpp"
#include "keychain/keychain.hpp"
#include "platform_keychain/fake_secret_store.hpp"
#include "shell/testing/fake_app.hpp"
#include "sidecar_test/support.hpp"
#include "test_support/loopback_listener.hpp"

namespace auth {
namespace {

using namespace std::chrono_literals;

TEST(ParseUnixSecs, Table) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"1700000000", 1700000000},
      {"+42", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unix_secs(c.text), c.want) << "'" << c.text << "'";
}

TEST(JitteredBackoff, BoundsAndRounding) {
  struct Case {
    std::uint64_t secs;
    double x;
    std::uint64_t want;
  };
  const Case cases[] = {
      {0, 1.1, 0},
      {1, 0.8, 1},
      {1, 1.19999, 1},
      {2, 0.8, 2},
      {2, 1.2 - 1e-9, 2},
      {300, 0.8, 240},
      {300, 1.2 - 1e-12, 360},
      {30, 1.05, 32},
      /* 31.5 rounds away from zero */ {5, 0.9, 5} /* 4.5 → 5 */,
  };
  for (const auto& c : cases) EXPECT_EQ(jittered_backoff_secs(c.secs, c.x), c.want) << c.secs << " × " << c.x;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(jittered_backoff_secs(1), 1u);
    auto d = jittered_backoff_secs(300);
    EXPECT_GE(d, 240u);
    EXPECT_LE(d, 360u);
  }
}

TEST(BackoffBase, Table) {
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {{1, 30},  {2, 60},  {3, 120}, {4, 240},
                                                           {5, 300}, {8, 300}, {9, 300}, {4294967295u, 300}};
  for (auto [failures, want] : cases) EXPECT_EQ(backoff_base_secs(failures), want) << failures;
}

// The loop against a scripted world: each refresh answer in turn, a clock that advances by what the
// loop sleeps, and the loop stopped once the script has run out.
struct ScriptedWorld {
  std::uint64_t clock = 1'000'000;
  std::vector<std::optional<std::uint64_t>> expiries;  // what each read of the expiry gives
  std::vector<base::Result<void>> answers;
  std::vector<std::uint64_t> sleeps;
  std::vector<std::uint64_t> give_ups;
  std::size_t reads = 0, refreshes = 0;

  RefreshLoopDeps deps() {
    RefreshLoopDeps d;
    d.running = [this] { return reads < expiries.size(); };
    d.expiry = [this] { return expiries[reads++]; };
    d.now = [this] { return clock; };
    d.sleep = [this](std::chrono::seconds s) {
      sleeps.push_back(static_cast<std::uint64_t>(s.count()));
      clock += static_cast<std::uint64_t>(s.count());
    };
    d.refresh = [this]() -> base::Result<void> { return answers.at(refreshes++); };
    d.give_up = [this](std::uint64_t elapsed) { give_ups.push_back(elapsed); };
    d.jitter = [] { return 1.0; };
    return d;
  }
};

TEST(RefreshLoop, SleepsUntilAMinuteBeforeExpiry) {
  ScriptedWorld w;
  w.expiries = {w.clock + 600, w.clock + 30, std::nullopt, std::nullopt};
  w.answers = {{}, {}};
  run_refresh_loop(w.deps());
  // 10 minutes ahead: 9 minutes of sleep, then the refresh. 30 s ahead: at once. No tokens: a
  // minute's poll each time, and the service is never asked.
  EXPECT_EQ(w.sleeps, (std::vector<std::uint64_t>{540, 60, 60}));
  EXPECT_EQ(w.refreshes, 2u);
}

TEST(RefreshLoop, BacksOffThenGivesUpAfterSixHours) {
  ScriptedWorld w;
  auto expired = w.clock - 10;
  // Failures 30, 60, 120 and 240 s apart, then every 300 s: the 75th comes 21450 s after the first,
  // the 76th 21750 s after it, the first at six hours or later.
  constexpr int kTries = 76;
  w.expiries.assign(kTries, expired);
  w.expiries.push_back(std::nullopt);
  for (int i = 0; i < kTries; ++i)
    w.answers.push_back(std::unexpected(std::string("token-refresh 500 Internal Server Error: ")));
  sidecar_test::CapturedStderr err;
  run_refresh_loop(w.deps());
  std::vector<std::uint64_t> want = {30, 60, 120, 240};
  want.insert(want.end(), 71, 300);
  want.push_back(60);  // after the give-up, the minute before the expiry is read again
  want.push_back(60);  // no tokens any more: the minute's poll
  EXPECT_EQ(w.sleeps, want);
  EXPECT_EQ(w.refreshes, static_cast<std::size_t>(kTries));
  EXPECT_EQ(w.give_ups, (std::vector<std::uint64_t>{21750}));
  EXPECT_NE(err.text().find("[auth] token refresh failed (1× consec, 0s elapsed): token-refresh 500 Internal Server "
                            "Error:  — sleeping 30s"),
            std::string::npos)
      << err.text();
  EXPECT_NE(err.text().find("(75× consec, 21450s elapsed)"), std::string::npos);
  EXPECT_NE(err.text().find("[auth] token refresh give-up: 6hrs of failures, wiping tokens"), std::string::npos);
}

TEST(RefreshLoop, GiveUpWipesOnceAndStartsAFreshRun) {
  ScriptedWorld w;
  std::uint64_t expired = 1;  // long past
  // Failures every 300 s from the fifth on: the try at or after 21600 s since the first one gives up.
  for (int i = 0; i < 80; ++i) {
    w.expiries.push_back(expired);
    w.answers.push_back(std::unexpected(std::string("token-refresh request: Couldn't connect to server")));
  }
  w.expiries.push_back(std::nullopt);
  sidecar_test::CapturedStderr err;
  run_refresh_loop(w.deps());
  ASSERT_FALSE(w.give_ups.empty());
  EXPECT_GE(w.give_ups.front(), kGiveUpSecs);
  EXPECT_LT(w.give_ups.front(), kGiveUpSecs + 300);
  EXPECT_NE(err.text().find("[auth] token refresh give-up: 6hrs of failures, wiping tokens"), std::string::npos);
  // After the give-up: a minute's sleep, and the next failure starts counting from one again.
  auto after = err.text().substr(err.text().find("give-up"));
  EXPECT_NE(after.find("(1× consec, 0s elapsed)"), std::string::npos) << after;
}

TEST(RefreshLoop, SuccessResetsTheCounters) {
  ScriptedWorld w;
  std::uint64_t expired = 1;
  w.expiries = {expired, expired, expired, std::nullopt};
  w.answers = {std::unexpected(std::string("e1")), {}, std::unexpected(std::string("e2"))};
  sidecar_test::CapturedStderr err;
  run_refresh_loop(w.deps());
  EXPECT_EQ(w.sleeps, (std::vector<std::uint64_t>{30, 30, 60}));
  EXPECT_NE(err.text().find("(1× consec, 0s elapsed): e2"), std::string::npos) << err.text();
}

// A keychain whose write of the access token, once armed, waits until the test lets it go: the
// moment a refresh applies its answer.
class PausingStore final : public platform_keychain::testing::FakeSecretStore {
 public:
  platform_keychain::StoreResult<void> store(std::string_view service, std::string_view account,
                                             std::string_view value) override {
    if (account == kAccessToken && armed.exchange(false)) {
      paused.set_value();
      (void)go.wait_for(20s);
    }
    return FakeSecretStore::store(service, account, value);
  }
  std::atomic<bool> armed{false};
  std::promise<void> paused;
  std::shared_future<void> go;
};

// A back end whose answer to the refresh waits until the test has changed the session: the
// answer of a refresh in flight meets a sign-out, or a new sign-in.
TEST(RefreshInFlight, AnAnswerAppliesOnlyToTheSessionThatAskedForIt) {
  enum class Meanwhile { nothing, sign_out, sign_in, sign_out_while_applying };
  struct Case {
    const char* name;
    const char* reply;
    Meanwhile meanwhile;
    std::optional<RefreshFailure> failure;
    std::optional<std::string> access, refresh, user;  // stored afterwards
    std::vector<std::string> events;
  };
  const char* ok = R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600,"refresh_expires_in":86400})";
  const char* refused = R"({"error":{"code":"session_expired"}})";
  const Case cases[] = {
      {"an answer for the stored session",
       ok,
       Meanwhile::nothing,
       std::nullopt,
       "at-new",
       "rt-new",
       "user-1",
       {"token-refreshed"}},
      {"a refusal for the stored session",
       refused,
       Meanwhile::nothing,
       RefreshFailure::refused,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"auth-expired", "auth-changed"}},
      {"a new pair after a sign-out",
       ok,
       Meanwhile::sign_out,
       RefreshFailure::superseded,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {}},
      {"a refusal after a new sign-in",
       refused,
       Meanwhile::sign_in,
       RefreshFailure::superseded,
       "at-2",
       "rt-2",
       "user-2",
       {}},
      // The sign-out comes while the answer is being written: it waits, then removes the new pair.
      {"a sign-out while the answer is written",
       ok,
       Meanwhile::sign_out_while_applying,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"token-refreshed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<PausingStore>();
    install_keychain_store(store);
    ASSERT_TRUE(persist_token_pair("at-1", "rt-1", 60, 86400));
    ASSERT_TRUE(kc_set(kUserId, "user-1"));
    std::promise<void> arrived, answer;
    auto answer_sent = answer.get_future().share();
    const std::string status = c.reply == ok ? "200 OK" : "401 Unauthorized";
    test_support::LoopbackListener backend([&](const std::string& head) -> std::string {
      if (!test_support::request_line(head).starts_with("POST /token-refresh "))
        return "HTTP/1.1 404 Not Found\r\n\r\n";
      arrived.set_value();
      (void)answer_sent.wait_for(20s);
      return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(std::string_view(c.reply).size()) + "\r\nConnection: close\r\n\r\n" + c.reply;
    });
    sidecar_test::ScopedEnv proxy("VELMORA_PROXY_URL", backend.url());
    auto app = std::make_shared<shell::testing::FakeApp>();
    std::promise<void> go;
    store->go = go.get_future().share();
    store->armed = c.meanwhile == Meanwhile::sign_out_while_applying;

    auto refreshing = std::async(std::launch::async, [&] { return refresh_session(app); });
    ASSERT_EQ(arrived.get_future().wait_for(20s), std::future_status::ready);
    if (c.meanwhile == Meanwhile::sign_out) wipe_session_tokens();
    if (c.meanwhile == Meanwhile::sign_in) {
      ASSERT_TRUE(persist_token_pair("at-2", "rt-2", 3600, 86400));
      ASSERT_TRUE(kc_set(kUserId, "user-2"));
    }
    answer.set_value();
    std::future<void> signing_out;
    if (c.meanwhile == Meanwhile::sign_out_while_applying) {
      ASSERT_EQ(store->paused.get_future().wait_for(20s), std::future_status::ready);
      signing_out = std::async(std::launch::async, [] { wipe_session_tokens(); });
      // A sign-out that is not held back would be done well within this.
      (void)signing_out.wait_for(500ms);
      go.set_value();
      signing_out.get();
    }
    auto result = refreshing.get();
    if (c.failure) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, *c.failure) << result.error().text;
    } else {
      EXPECT_TRUE(result) << result.error().text;
    }
    EXPECT_EQ(*kc_get(kAccessToken), c.access);
    EXPECT_EQ(*kc_get(kRefreshToken), c.refresh);
    EXPECT_EQ(*kc_get(kUserId), c.user);
    std::vector<std::string> events;
    for (const auto& e : app->emitted()) events.push_back(e.event);
    EXPECT_EQ(events, c.events);
    install_keychain_store(nullptr);
  }
}

}  // namespace
}  // namespace auth
