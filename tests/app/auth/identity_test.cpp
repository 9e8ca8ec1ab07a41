// The device identity, the auth status and the wipes, over an in-memory keychain.
#include "auth/sign_out.hpp"

#include <condition_variable>
#include <regex>

#include <gtest/gtest.h>

#include "auth/status.hpp"
#include "auth/tokens.hpp"
#include "keychain/keychain.hpp"
#include "platform_keychain/fake_secret_store.hpp"
#include "sidecar_test/support.hpp"

namespace auth {
namespace {

using namespace std::chrono_literals;
using platform_keychain::testing::FakeSecretStore;

// Gives each test an empty fake store, as gtest builds a new fixture object per test, and puts it
// behind the kc_ functions. The installed store is shared by the process, so TearDown must take it
// out again. Assigning a new store to the member is not enough on its own: install_keychain_store
// has to be called too.
class KeychainFixture : public testing::Test {
 protected:
  void SetUp() override { install_keychain_store(store); }
  void TearDown() override { install_keychain_store(nullptr); }
  // The outer dereference expects the lookup itself to succeed; an absent key then comes back as
  // nullopt.
  std::optional<std::string> item(std::string_view name) { return *kc_get(name); }
  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
};

using DeviceIdentity = KeychainFixture;

TEST_F(DeviceIdentity, MadeOnceThenKept) {
  // The pattern is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
  // b. With the "hud-" prefix that makes 4 + 36 = 40 characters.
  const std::regex form("hud-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto first = ensure_device_id();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::regex_match(*first, form)) << *first;
  EXPECT_EQ(first->size(), 40u);
  EXPECT_EQ(ensure_device_id().value(), *first);
  EXPECT_NE(make_device_id(), make_device_id());

  // Whatever form a stored identity has, it is kept as it is.
  ASSERT_TRUE(kc_set("device_id", "legacy id"));
  EXPECT_EQ(ensure_device_id().value(), "legacy id");
}

TEST_F(DeviceIdentity, AStoreFailureIsTheErrorAndNothingIsKept) {
  store->fail(FakeSecretStore::Op::store, "device_id", "locked");
  EXPECT_EQ(ensure_device_id().error(), "keychain write device_id: locked");
  EXPECT_FALSE(item("device_id"));
  store->fail(FakeSecretStore::Op::lookup, "device_id", "no bus");
  // A failed read must not pass for "no identity yet", or a keychain that is briefly unreadable
  // would lead to a new identity replacing the stored one.
  EXPECT_EQ(ensure_device_id().error(), "keychain read device_id: no bus");
}

TEST_F(DeviceIdentity, WatchdogLogsTheIdentityOrGivesUpOnAStuckKeychain) {
  {
    // The inner scope ends this capture before the next one starts below.
    sidecar_test::CapturedStderr err;
    device_id_watchdog(3s);
    EXPECT_NE(err.text().find("[auth] device_id=hud-"), std::string::npos) << err.text();
  }
  // A keychain that stops answering: the watchdog gives up waiting, the worker is left behind.
  struct StuckStore : FakeSecretStore {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    platform_keychain::StoreResult<std::optional<std::string>> lookup(std::string_view s, std::string_view a) override {
      std::unique_lock lock(m);
      // The predicate covers both spurious wakeups and a release that comes before the wait
      // begins.
      cv.wait(lock, [&] { return released; });
      return FakeSecretStore::lookup(s, a);
    }
  };
  auto stuck = std::make_shared<StuckStore>();
  install_keychain_store(stuck);
  sidecar_test::CapturedStderr err;
  auto started = std::chrono::steady_clock::now();
  device_id_watchdog(200ms);
  // Nothing has released the lookup yet, so a watchdog that joined its worker would hang here. The
  // bound is ten times the 200ms limit to leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_NE(err.text().find("[auth] device_id init TIMED OUT (Keychain stuck) — will retry on demand\n"),
            std::string::npos);
  {
    // Setting the flag under the mutex keeps the worker from missing the notification between
    // testing the flag and going to sleep.
    std::lock_guard lock(stuck->m);
    stuck->released = true;
  }
  stuck->cv.notify_all();
  // The worker finishes on its own (and stores the identity); the test waits for it to leave.
  EXPECT_TRUE(sidecar_test::wait_until([&] { return stuck->items().size() == 1; }, 5s));
  // The stored item proves only that the write happened; the pause gives the worker time to finish
  // its remaining steps before the test's objects go away.
  std::this_thread::sleep_for(50ms);
}

using AuthStatus = KeychainFixture;

TEST_F(AuthStatus, Table) {
  struct Case {
    std::optional<std::string> token, user, expiry;
    std::string want;  // with the device id as DEV
  };
  // Only the access token decides "authed". An expiry that does not parse as an unsigned number,
  // such as "-5" or "soon", becomes null without failing the command.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt,
       R"({"authed":false,"user_id":null,"device_id":"DEV","expires_at":null})"},
      {"t", std::nullopt, std::nullopt, R"({"authed":true,"user_id":null,"device_id":"DEV","expires_at":null})"},
      {"t", "u1", "+1700000000", R"({"authed":true,"user_id":"u1","device_id":"DEV","expires_at":1700000000})"},
      // Long expired still counts as signed in: the refresh loop or the service decides.
      {"t", "u1", "5", R"({"authed":true,"user_id":"u1","device_id":"DEV","expires_at":5})"},
      {"t", "u1", "-5", R"({"authed":true,"user_id":"u1","device_id":"DEV","expires_at":null})"},
      {std::nullopt, "u1", "soon", R"({"authed":false,"user_id":"u1","device_id":"DEV","expires_at":null})"},
  };
  for (const auto& c : cases) {
    // The rows share one store, so the previous row's values have to go first. Deleting an absent
    // key must succeed, as it does for the first row. The device id is left in place.
    for (auto name : {"access_token", "user_id", "token_expires_at"}) ASSERT_TRUE(kc_delete(name));
    for (auto [name, value] :
         {std::pair{"access_token", &c.token}, {"user_id", &c.user}, {"token_expires_at", &c.expiry}}) {
      // The value is a pointer to an optional: one dereference asks whether the row sets the key,
      // two give the string.
      if (*value) {
        ASSERT_TRUE(kc_set(name, **value));
      }
    }
    auto status = get_auth_status();
    ASSERT_TRUE(status) << status.error();
    auto device = (*status)["device_id"].get<std::string>();
    EXPECT_TRUE(device.starts_with("hud-"));
    auto want = c.want;
    want.replace(want.find("DEV"), 3, device);
    // Comparing the dumped text also fixes the order of the keys.
    EXPECT_EQ(status->dump(), want);
  }
}

TEST_F(AuthStatus, KeychainErrorsEndTheCommand) {
  store->fail(FakeSecretStore::Op::lookup, "user_id", "locked");
  EXPECT_EQ(get_auth_status().error(), "keychain read user_id: locked");
}

using Wipes = KeychainFixture;

TEST_F(Wipes, RemoveTheSessionAndKeepTheDevice) {
  ASSERT_TRUE(persist_token_pair("at", "rt", 60, 120));
  for (auto name : {"user_id", "server_device_id", "session_id", "device_id"}) ASSERT_TRUE(kc_set(name, "x"));
  auto now = unix_now();
  auto expires = parse_unix_secs(*item("token_expires_at"));
  ASSERT_TRUE(expires);
  // The clock is read after the write, so a second may have ticked over in between: a lifetime of
  // 60 can then look like 59.
  EXPECT_GE(*expires, now + 59);
  EXPECT_LE(*expires, now + 61);
  // A failing delete does not stop the others.
  store->fail(FakeSecretStore::Op::clear, "user_id", "locked");
  wipe_session_tokens_async();
  auto items = store->items();
  // Two items are left for different reasons: device_id is never part of the wipe, and user_id
  // stays because its delete was made to fail.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items.count({"ai.velmora.desktop", "device_id"}));
  EXPECT_TRUE(items.count({"ai.velmora.desktop", "user_id"}));
}

TEST_F(Wipes, PersistStopsAtTheFirstFailedWrite) {
  store->fail(FakeSecretStore::Op::store, "token_expires_at", "full");
  EXPECT_EQ(persist_token_pair("at", "rt", 60, 120).error(), "keychain write token_expires_at: full");
  // What was written before the failure stays, with no rollback: refresh_token goes in before
  // token_expires_at, and refresh_token_expires_at would have come after it.
  EXPECT_EQ(item("refresh_token"), "rt");
  EXPECT_FALSE(item("refresh_token_expires_at"));
  // A lifetime at the top of the range saturates instead of wrapping into the past.
  store = std::make_shared<FakeSecretStore>();
  install_keychain_store(store);
  ASSERT_TRUE(persist_token_pair("at", "rt", 18446744073709551615ull, 1));
  // Plain addition would wrap: at time 1700000000 the sum would be 1699999999, a token already
  // expired.
  EXPECT_EQ(item("token_expires_at"), "18446744073709551615");
}

TEST(SignOutPieces, ScopeAndOutcomeLines) {
  // Only the exact text "all" selects the wide scope; other case, unknown words and an empty
  // string fall back to "this".
  for (auto [given, want] :
       {std::pair{"all", "all"}, {"this", "this"}, {"ALL", "this"}, {"everything", "this"}, {"", "this"}})
    EXPECT_EQ(server_scope(given), want) << given;
  EXPECT_EQ(sign_out_outcome_line(200, "all"), "[auth] server-side sign-out ok (scope=all)");
  EXPECT_EQ(sign_out_outcome_line(204, "this"), "[auth] server-side sign-out ok (scope=this)");
  EXPECT_EQ(sign_out_outcome_line(401, "this"), "[auth] server-side sign-out: token already invalid");
  // An empty line means there is nothing to report for this status.
  EXPECT_EQ(sign_out_outcome_line(404, "this"), "");
  EXPECT_EQ(sign_out_outcome_line(500, "this"), "[auth] server-side sign-out failed: 500 Internal Server Error");
}

}  // namespace
}  // namespace auth
