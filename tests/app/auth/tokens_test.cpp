#include "auth/tokens.hpp"

#include <gtest/gtest.h>

#include "sidecar_test/support.hpp"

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
  w.expiries.assign(12, expired);
  w.expiries.push_back(std::nullopt);
  for (int i = 0; i < 12; ++i)
    w.answers.push_back(std::unexpected(std::string("token-refresh 500 Internal Server Error: ")));
  sidecar_test::CapturedStderr err;
  run_refresh_loop(w.deps());
  // 30, 60, 120, 240, then 300 s between tries, until six hours have passed since the first failure.
  std::vector<std::uint64_t> want = {30, 60, 120, 240, 300, 300, 300, 300, 300, 300, 300, 300};
  EXPECT_EQ(std::vector<std::uint64_t>(w.sleeps.begin(), w.sleeps.begin() + 5),
            std::vector<std::uint64_t>(want.begin(), want.begin() + 5));
  EXPECT_NE(err.text().find("[auth] token refresh failed (1× consec, 0s elapsed): token-refresh 500 Internal Server "
                            "Error:  — sleeping 30s"),
            std::string::npos)
      << err.text();
  EXPECT_TRUE(w.give_ups.empty());  // 12 tries span well under six hours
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

}  // namespace
}  // namespace auth
