/*
 * Drives the keychain wrapper with a fake store instead of a real keyring. One test plants
 * failures per operation and item and compares the wrapped messages; the other installs a store
 * behind the process-wide kc_ functions and runs their async forms against it.
 */
#include "keychain/keychain.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "platform_keychain/fake_secret_store.hpp"

namespace auth {
namespace {

using platform_keychain::StoreError;
using platform_keychain::testing::FakeSecretStore;

TEST(KeychainErrors, EachOperationNamesItselfAndTheItem) {
  auto store = std::make_shared<FakeSecretStore>();
  Keychain keychain(store);
  store->fail(FakeSecretStore::Op::lookup, "access_token", "org.freedesktop.DBus.Error.ServiceUnknown");
  store->fail(FakeSecretStore::Op::store, "access_token", "locked");
  store->fail(FakeSecretStore::Op::clear, "access_token", "timed out");
  // With the entry kind, a failed get reads "keychain entry: ..." in place of "keychain read" and
  // the item name.
  store->fail(FakeSecretStore::Op::lookup, "", "empty item name", StoreError::Kind::entry);

  EXPECT_EQ(keychain.get("access_token").error(), "keychain read access_token: org.freedesktop.DBus.Error.ServiceUnknown");
  EXPECT_EQ(keychain.set("access_token", "v").error(), "keychain write access_token: locked");
  EXPECT_EQ(keychain.remove("access_token").error(), "keychain delete access_token: timed out");
  EXPECT_EQ(keychain.get("").error(), "keychain entry: empty item name");

  // Items live under the app's keychain service.
  ASSERT_TRUE(keychain.set("user_id", "u1"));
  EXPECT_EQ(store->items().count({"ai.velmora.desktop", "user_id"}), 1u);
}

TEST(KeychainAsync, RunsOnTheBlockingPoolAndReportsAFailedJoin) {
  struct ThrowingStore : FakeSecretStore {
    platform_keychain::StoreResult<std::optional<std::string>> lookup(std::string_view s, std::string_view a) override {
      // A throw, not a StoreResult error, so it surfaces as a failed join of the pool task.
      if (a == "explodes") throw std::runtime_error("store crashed");
      return FakeSecretStore::lookup(s, a);
    }
  };
  install_keychain_store(std::make_shared<ThrowingStore>());
  ASSERT_TRUE(kc_set_async("device_id", "d-1"));
  EXPECT_EQ(kc_get_async("device_id").value(), "d-1");
  EXPECT_EQ(kc_get_async("explodes").error(), "keychain join: store crashed");
  ASSERT_TRUE(kc_delete_async("device_id"));
  // The synchronous read sees the async delete because both forms use the installed store; a
  // missing item is a success holding nullopt.
  EXPECT_EQ(kc_get("device_id").value(), std::nullopt);
}

}  // namespace
}  // namespace auth
