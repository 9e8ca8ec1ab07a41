/*
 * Runs the full data removal against a temporary home and a fake secret store, then compares the
 * returned report with what is left on disk and in the store. Each test starts from the same
 * fixture, which mixes the app's own folders and accounts with foreign ones that have to survive.
 * The report is an ordered list, keychain lines first and paths after them, so the comparisons
 * check order as well as content.
 */
#include "remove_all/remove_all.hpp"

#include <gtest/gtest.h>

#include "platform_keychain/fake_secret_store.hpp"
#include "test_support/temp_dir.hpp"

namespace remove_all {
namespace {

namespace fs = std::filesystem;
using platform_keychain::testing::FakeSecretStore;
using test_support::TempDir;
using test_support::write_file;

// These lines appear for accounts that were never stored too, because clearing an absent entry
// counts as done. Only a failed clear takes a line out.
const std::vector<std::string> kAllKeychainLines = {
    "keychain:device_id", "keychain:server_device_id", "keychain:access_token",    "keychain:refresh_token",
    "keychain:user_id",   "keychain:session_id",       "keychain:token_expires_at", "keychain:refresh_token_expires_at"};

// A fake HOME with the app's folders (data and local data are one folder on Linux), Library
// entries for some of the bundle identifiers, and things that must survive.
class RemoveAll : public ::testing::Test {
 protected:
  // The keychain is built from the store, so the store member has to stay declared before it;
  // members are initialised in declaration order.
  RemoveAll() : store(std::make_shared<FakeSecretStore>()), keychain(store) {
    home = tmp.path() / "home";
    data = home / ".local/share/com.sonavox.app";
    write_file(data / "sessions/hud-1/turns.jsonl", "{}\n");
    write_file(data / "logs/hud.log", "log\n");
    write_file(home / "Library/Application Support/com.sonavox.app/x", "x");
    write_file(home / "Library/Caches/ai.velmora.desktop/y", "y");
    write_file(home / "Library/Preferences/com.tindrel.desktop.plist", "p");
    write_file(home / "Library/Preferences/other.app.plist", "keep");
    write_file(home / ".local/share/other.app/keep", "keep");
    for (auto account : {"access_token", "refresh_token", "device_id"})
      EXPECT_TRUE(keychain.set(account, "secret").has_value());
    EXPECT_TRUE(keychain.set("unrelated", "keep").has_value());
    // The same folder is given twice, followed by one inside it, to show that neither a repeat nor
    // a nested folder adds a line of its own.
    targets.own_folders = {data, data, data / "logs"};
    targets.home = home.string();
  }

  TempDir tmp;
  fs::path home, data;
  std::shared_ptr<FakeSecretStore> store;
  auth::Keychain keychain;
  Targets targets;
};

TEST_F(RemoveAll, RemovesEverythingAndReportsItInOrder) {
  // Both failing accounts drop out of the report, but the clearing goes on after each: eight
  // accounts minus two leaves the six keychain lines expected below.
  store->fail(FakeSecretStore::Op::clear, "refresh_token", "org.freedesktop.Secret.Error.IsLocked");
  store->fail(FakeSecretStore::Op::clear, "user_id", "", platform_keychain::StoreError::Kind::entry);

  auto report = remove_all_data("remove_all", keychain, targets);

  // The logs folder has no line because it lies inside the data folder. The Library entries come
  // last and belong to three different bundle identifiers.
  std::vector<std::string> want = {"keychain:device_id",       "keychain:server_device_id",
                                   "keychain:access_token",    "keychain:session_id",
                                   "keychain:token_expires_at", "keychain:refresh_token_expires_at",
                                   data.string(),  // listed once although it is also the local data folder
                                   (home / "Library/Application Support/com.sonavox.app").string(),
                                   (home / "Library/Caches/ai.velmora.desktop").string(),
                                   (home / "Library/Preferences/com.tindrel.desktop.plist").string()};
  EXPECT_EQ(report, want);
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(fs::exists(home / "Library/Preferences/other.app.plist"));
  EXPECT_TRUE(fs::exists(home / ".local/share/other.app/keep"));
  auto items = store->items();
  EXPECT_EQ(items.count({"ai.velmora.desktop", "refresh_token"}), 1u) << "its delete failed, so it stays";
  EXPECT_EQ(items.count({"ai.velmora.desktop", "access_token"}), 0u);
  // Clearing goes by a fixed list of accounts, so another entry under the same service stays.
  EXPECT_EQ(items.count({"ai.velmora.desktop", "unrelated"}), 1u);
}

TEST_F(RemoveAll, ASecondRunListsOnlyTheKeychain) {
  remove_all_data("remove_all", keychain, targets);
  // The folders are gone after the first run and are no longer listed, while the keychain lines
  // come back in full.
  EXPECT_EQ(remove_all_data("remove_all", keychain, targets), kAllKeychainLines);
}

TEST_F(RemoveAll, AnyOtherScopeRemovesNothing) {
  // The scope has to match exactly: a change of case, a trailing space or an empty text all keep
  // the data.
  for (auto scope : {"Remove_All", "REMOVE_ALL", "remove_all ", "", "keep"}) {
    EXPECT_EQ(remove_all_data(scope, keychain, targets), std::vector<std::string>{"keep_data: nothing removed"})
        << scope;
  }
  EXPECT_TRUE(fs::exists(data / "sessions/hud-1/turns.jsonl"));
  // Four entries are the three accounts and the unrelated one stored by the fixture.
  EXPECT_EQ(store->items().size(), 4u);
}

TEST_F(RemoveAll, OnlyAbsoluteFoldersAreRemoved) {
  // A relative or empty HOME would resolve against the working folder: nothing there is touched.
  fs::current_path(home);
  for (std::optional<std::string> bad_home : {std::optional<std::string>(""), std::optional<std::string>("."),
                                              std::optional<std::string>("home"), std::optional<std::string>()}) {
    // With the working folder set to the fake home, the relative path names the real data folder,
    // so its survival shows that the path was skipped and not just missing. The second entry is a
    // folder lookup that failed, which is passed over as well.
    Targets relative{{fs::path(".local/share/com.sonavox.app"), std::unexpected(std::string("no folder"))}, bad_home};
    // The keychain does not depend on any folder, so it is still cleared and reported in full.
    EXPECT_EQ(remove_all_data("remove_all", keychain, relative), kAllKeychainLines);
  }
  EXPECT_TRUE(fs::exists(data / "sessions/hud-1/turns.jsonl"));
  EXPECT_TRUE(fs::exists(home / "Library/Caches/ai.velmora.desktop/y"));
}

}  // namespace
}  // namespace remove_all
