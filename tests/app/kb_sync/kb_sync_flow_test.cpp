// Whole syncs against the back-end stand-in: both tiers, the single-tier form, current and stale
// tiers, unreadable manifests, failed, cut, slow and mismatching downloads. The keychain and the
// shell are in memory; HTTP and the files are real.
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "account_test/backend_stub.hpp"
#include "kb_sync/kb_sync.hpp"
#include "keychain/keychain.hpp"
#include "platform_keychain/fake_secret_store.hpp"
#include "shell/testing/fake_app.hpp"

namespace kb_sync {
namespace {

using account_test::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives an empty string when the file cannot be opened, so a missing file fails a content check
// instead of throwing.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One emitted event as its name and payload. Comparing whole vectors of these checks the order and
// count of events as well as their content.
struct Event {
  std::string name;
  json payload;
  bool operator==(const Event&) const = default;
};
// Lets gtest print readable events when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Event& e) { return os << e.name << " " << e.payload.dump(); }

class KbSyncFlow : public testing::Test {
 protected:
  // The in-memory store has to be installed before the kc_set calls, so that the token and user id
  // land in it. The id "u1" is also the folder name that personal() expects.
  void SetUp() override {
    ASSERT_TRUE(stub.ok());
    auth::install_keychain_store(store);
    auto minted = stub.mint_session();
    ASSERT_TRUE(auth::kc_set("access_token", minted["access_token"].get<std::string>()));
    ASSERT_TRUE(auth::kc_set("user_id", "u1"));
  }
  void TearDown() override { auth::install_keychain_store(nullptr); }

  fs::path common() const { return root / "data/kb/_common"; }
  fs::path personal() const { return root / "data/kb/u1"; }

  // A file served by the stand-in; answers its address and digest.
  json serve(const std::string& name, const std::string& text, json options = json::object()) {
    options["name"] = name;
    options["text"] = text;
    return stub.post("/test/kb/file", options);
  }
  // Serves both files under names made from the version and returns the manifest entry for them.
  // Serving the same name again afterwards replaces the file but leaves the returned digest as it
  // was, which the cut and slow cases rely on.
  json tier(const std::string& version, const std::string& bin, const std::string& meta, bool checksum = true) {
    auto e = serve(version + ".bin", bin);
    auto m = serve(version + ".json", meta);
    json t = {{"version", version}, {"embeddings_url", e["url"]}, {"metadata_url", m["url"]}};
    if (checksum) t["checksum"] = "sha256:" + e["sha256"].get<std::string>();
    return t;
  }
  void manifest(const json& body) { stub.post("/test/kb/manifest", {{"body", body}}); }

  base::Result<std::optional<std::string>> sync() { return sync_if_needed(app, limits); }
  // Returns every kb- event since the app was made and moves the mark to the end of the list.
  // Tests also call it with the result dropped, just to put the first sync's events behind the
  // mark.
  std::vector<Event> kb_events() {
    std::vector<Event> out;
    for (auto& e : app->emitted())
      if (e.event.starts_with("kb-")) out.push_back({e.event, json::parse(e.payload.dump())});
    app_events_seen = app->emitted().size();
    return out;
  }
  // Returns only the kb- events after the mark, then moves it. The mark counts all emitted events,
  // not just kb- ones, so it stays a valid index into the full list.
  std::vector<Event> new_kb_events() {
    auto all = app->emitted();
    std::vector<Event> out;
    for (auto i = app_events_seen; i < all.size(); ++i)
      if (all[i].event.starts_with("kb-")) out.push_back({all[i].event, json::parse(all[i].payload.dump())});
    app_events_seen = all.size();
    return out;
  }
  // Counts requests for files whatever their outcome, so an unchanged count proves that no
  // download was even tried.
  std::size_t downloads() {
    std::size_t n = 0;
    for (auto& r : stub.requests())
      if (r["path"].get<std::string>().starts_with("/kb/files/")) ++n;
    return n;
  }

  // Declaration order matters here: proxy needs stub.base() and app needs root.path(), so stub and
  // root must be built first. Destruction runs the other way, so the app is released before its
  // folder.
  test_support::TempDir root;
  account_test::BackendStub stub;
  sidecar_test::ScopedEnv proxy{"VELMORA_PROXY_URL", stub.base()};
  std::shared_ptr<platform_keychain::testing::FakeSecretStore> store =
      std::make_shared<platform_keychain::testing::FakeSecretStore>();
  std::shared_ptr<shell::testing::FakeApp> app = std::make_shared<shell::testing::FakeApp>(root.path());
  Limits limits{std::chrono::milliseconds(10'000), std::chrono::seconds(2)};
  std::size_t app_events_seen = 0;
};

TEST_F(KbSyncFlow, BothTiersInstallThenStayCurrentWithoutDownloadsOrRewrites) {
  auto first = sync();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "personal-v1");
  // Each tier reports on its own, common first, and the closing event carries the personal
  // version, the same value that sync() returns.
  EXPECT_EQ(kb_events(), (std::vector<Event>{{"kb-synced-common", "common-v1"},
                                             {"kb-synced-personal", "personal-v1"},
                                             {"kb-synced", "personal-v1"}}));
  for (auto [dir, name] : {std::pair{common(), "common"}, {personal(), "personal"}}) {
    EXPECT_EQ(read(dir / "version.txt"), std::string(name) + "-v1");
    EXPECT_NE(read(dir / "embeddings.bin").find(std::string(name) + " embeddings"), std::string::npos);
    EXPECT_NE(read(dir / "embeddings.json").find("\"tier\":\"" + std::string(name) + "\""), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "embeddings.tmp"));
  }
  // The manifest went with the bearer token; the files went without one.
  auto asked = stub.requests_to("GET /kb/manifest");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0]["authorization"].get<std::string>().starts_with("Bearer at_"));
  for (auto& r : stub.requests_to("GET /kb/files/common.bin")) EXPECT_TRUE(r["authorization"].is_null());
  // Two tiers with an embeddings file and a metadata file each make four downloads.
  EXPECT_EQ(downloads(), 4u);

  struct stat before {};
  ASSERT_EQ(::stat((personal() / "version.txt").c_str(), &before), 0);
  auto again = sync();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "personal-v1");
  EXPECT_EQ(new_kb_events(), (std::vector<Event>{{"kb-up-to-date-common", "common-v1"},
                                                 {"kb-up-to-date-personal", "personal-v1"},
                                                 {"kb-up-to-date", "personal-v1"}}));
  EXPECT_EQ(downloads(), 4u);
  struct stat after {};
  ASSERT_EQ(::stat((personal() / "version.txt").c_str(), &after), 0);
  // Replacing the file through a rename would change the inode, and writing it in place would
  // change the time, so the two checks together catch either kind of rewrite.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(KbSyncFlow, OnlyTheStaleTierDownloads) {
  ASSERT_TRUE(sync());
  kb_events();
  auto before = downloads();
  manifest({{"common", tier("common-v1", "unused", "{}")}, {"personal", tier("p2", "P2 bytes", R"({"p":2})")}});
  // The common entry keeps its version: current by version.txt, whatever its addresses say now.
  auto got = sync();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(
      new_kb_events(),
      (std::vector<Event>{{"kb-up-to-date-common", "common-v1"}, {"kb-synced-personal", "p2"}, {"kb-synced", "p2"}}));
  // Only the personal embeddings and metadata are fetched. The common entry offers different bytes
  // under its old version, so a check by digest would have added downloads.
  EXPECT_EQ(downloads(), before + 2);
  EXPECT_EQ(read(personal() / "embeddings.bin"), "P2 bytes");
}

TEST_F(KbSyncFlow, MatchingFilesOnlyRewriteTheVersion) {
  ASSERT_TRUE(sync());
  kb_events();
  auto before = downloads();
  // The digest is that of the embeddings already installed, so only the version differs. The tier
  // then counts as current, and the new "{}" metadata is not fetched either.
  auto same = tier("personal-v7", read(personal() / "embeddings.bin"), "{}");
  manifest({{"personal", same}});
  auto got = sync();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(new_kb_events(),
            (std::vector<Event>{{"kb-up-to-date-personal", "personal-v7"}, {"kb-up-to-date", "personal-v7"}}));
  EXPECT_EQ(downloads(), before);
  EXPECT_EQ(read(personal() / "version.txt"), "personal-v7");
}

TEST_F(KbSyncFlow, TopLevelFormIsThePersonalTierAndNoPersonalTierEndsQuietly) {
  auto t = tier("solo-1", "solo bytes", R"({"solo":true})");
  // The length of "solo bytes", so the size limit does not come into play.
  t["size_bytes"] = 10;
  // The tier object itself is the manifest body, with no "personal" key around it.
  manifest(t);
  auto solo = sync();
  ASSERT_TRUE(solo) << solo.error();
  EXPECT_EQ(*solo, "solo-1");
  EXPECT_EQ(read(personal() / "embeddings.bin"), "solo bytes");
  EXPECT_EQ(kb_events(), (std::vector<Event>{{"kb-synced-personal", "solo-1"}, {"kb-synced", "solo-1"}}));

  manifest(json::object());
  auto empty = sync();
  ASSERT_TRUE(empty) << empty.error();
  // Having no personal tier is a success without a version, not an error.
  EXPECT_EQ(*empty, std::nullopt);
  EXPECT_EQ(new_kb_events(), std::vector<Event>{});

  manifest({{"common", tier("c9", "C9", "{}")}});
  auto common_only = sync();
  ASSERT_TRUE(common_only) << common_only.error();
  // The common tier is installed and reported, yet the result stays empty and no closing kb-synced
  // event follows, because both depend on the personal tier.
  EXPECT_EQ(*common_only, std::nullopt);
  EXPECT_EQ(new_kb_events(), (std::vector<Event>{{"kb-synced-common", "c9"}}));
  EXPECT_TRUE(fs::exists(common() / "embeddings.bin"));
}

TEST_F(KbSyncFlow, FailuresBeforeTheTiersEmitNothing) {
  // The cases run in order on one fixture and are not undone. By "no user" the token is gone too,
  // so getting "not signed in" shows that the user id is checked before the token. Reordering the
  // cases can change which error comes first.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error_starts;
  };
  const Case cases[] = {
      {"unreadable", [&] { manifest("{\"personal\": 1"); }, "decode manifest: "},
      {"missing field",
       [&] {
         manifest({{"personal", {{"version", "v"}, {"embeddings_url", "{base}/kb/files/x"}}}});
       },
       "decode manifest: missing field `metadata_url`"},
      {"server error",
       [&] {
         // The script holds a single answer, which this case's sync uses up.
         stub.script("GET /kb/manifest", json::array({{{"status", 500}, {"body", "down for a bit"}}}));
       },
       "GET /kb/manifest 500 Internal Server Error: down for a bit"},
      {"no token", [&] { ASSERT_TRUE(auth::kc_delete("access_token")); }, "no access token in Keychain"},
      {"no user", [&] { ASSERT_TRUE(auth::kc_delete("user_id")); }, "not signed in"},
      {"unsafe user", [&] { ASSERT_TRUE(auth::kc_set("user_id", "..")); }, "not signed in"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto got = sync();
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().starts_with(c.error_starts)) << c.name << ": " << got.error();
    EXPECT_EQ(new_kb_events(), std::vector<Event>{}) << c.name;
  }
  // A missing user id taken as an empty folder name would have put the files straight into
  // data/kb.
  EXPECT_FALSE(fs::exists(root / "data/kb/embeddings.bin"));
}

TEST_F(KbSyncFlow, ForbiddenCommonDownloadFailsThatTierOnly) {
  stub.script("GET /kb/files/common.bin", json::array({{{"status", 403}, {"body", "no"}}}));
  sidecar_test::CapturedStderr err;
  auto got = sync();
  // The overall result follows the personal tier, so a failed common tier does not turn it into an
  // error.
  ASSERT_TRUE(got) << got.error();
  auto events = kb_events();
  ASSERT_EQ(events.size(), 3u);
  const auto url = stub.base() + "/kb/files/common.bin";
  // The message is built in layers: the tier and file name first, then the download's own text
  // with address and status. The event and the log line must both carry it unchanged.
  const auto error = "download common embeddings.bin: download " + url + ": 403 Forbidden";
  EXPECT_EQ(events[0], (Event{"kb-tier-failed",
                              {{"dir", common().string()}, {"error", error}, {"tier", "common"}, {"writable", true}}}));
  EXPECT_EQ(events[1], (Event{"kb-synced-personal", "personal-v1"}));
  EXPECT_EQ(events[2], (Event{"kb-synced", "personal-v1"}));
  EXPECT_NE(err.text().find("[kb-sync] common tier FAILED (dir=\"" + common().string() + "\" writable=true): " + error),
            std::string::npos)
      << err.text();
  // The failed tier's folder must not keep the probe file.
  EXPECT_FALSE(fs::exists(common() / ".kb-write-probe"));
}

// A new version whose download is bad in any way leaves the installed files and version alone.
TEST_F(KbSyncFlow, BadDownloadsKeepThePreviousGoodFiles) {
  ASSERT_TRUE(sync());
  const auto good_bin = read(personal() / "embeddings.bin");
  const auto good_json = read(personal() / "embeddings.json");
  struct Case {
    std::string name;
    // Called right before its sync, because building the tier also serves files and may queue a
    // scripted answer.
    std::function<json()> tier;
    std::string error_starts;
  };
  const Case cases[] = {
      {"wrong checksum",
       [&] {
         auto t = tier("p-bad", "tampered", "{}");
         // A well-formed digest of 64 digits without a prefix, so the failure comes from the
         // comparison and not from the format.
         t["checksum"] = std::string(64, 'a');
         return t;
       },
       "personal checksum mismatch: expected " + std::string(64, 'a') + ", got "},
      {"capitals prefix",
       [&] {
         auto t = tier("p-caps", "caps", "{}");
         // Skips the seven characters of "sha256:" and puts capitals in front. The digits are
         // right, but the capital prefix is not stripped, so the comparison fails.
         t["checksum"] = "SHA256:" + t["checksum"].get<std::string>().substr(7);
         return t;
       },
       "personal checksum mismatch: expected sha256:"},
      {"cut half-way",
       [&] {
         auto t = tier("p-cut", std::string(200'000, 'x'), "{}");
         // Replaces the file just served with one that breaks off at 100,000 of its 200,000 bytes,
         // while the entry in t still describes the whole file.
         serve("p-cut.bin", std::string(200'000, 'x'), {{"cut_at", 100'000}, {"chunk_bytes", 50'000}});
         return t;
       },
       "download personal embeddings.bin: read body: "},
      {"over its size",
       [&] {
         // The limit is size_bytes plus the margin, here 10 + kSizeMargin, so this body is exactly
         // one byte over it.
         auto t = tier("p-big", std::string(kSizeMargin + 11, 'b'), "{}");
         t["size_bytes"] = 10;
         return t;
       },
       "download personal embeddings.bin: body over " + std::to_string(kSizeMargin + 10) + " bytes"},
      {"metadata refused",
       [&] {
         // The embeddings arrive intact and only the metadata fails, which shows that neither file
         // is installed without the other. This case must stay last: its manifest and its single
         // 404 set up the sync after the loop.
         auto t = tier("p-meta", "meta fails", R"({"meta":"p-meta"})");
         stub.script("GET /kb/files/p-meta.json", json::array({{{"status", 404}}}));
         return t;
       },
       "download personal embeddings.json: download "},
  };
  for (const auto& c : cases) {
    manifest({{"personal", c.tier()}});
    // Moves the mark past earlier events, so that the count below covers this sync alone.
    new_kb_events();
    auto got = sync();
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().starts_with(c.error_starts)) << c.name << ": " << got.error();
    auto events = new_kb_events();
    // A failed personal tier gives its own event and no closing kb-synced, and the event's error
    // equals the returned one.
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].name, "kb-tier-failed");
    EXPECT_EQ(events[0].payload["error"], got.error());
    EXPECT_EQ(read(personal() / "version.txt"), "personal-v1") << c.name;
    EXPECT_EQ(read(personal() / "embeddings.bin"), good_bin) << c.name;
    EXPECT_EQ(read(personal() / "embeddings.json"), good_json) << c.name;
    for (auto& entry : fs::directory_iterator(personal()))
      EXPECT_NE(entry.path().extension(), ".tmp") << c.name << ": " << entry.path();
  }

  // The metadata is served again: the next sync fetches both files and installs them together.
  auto before = downloads();
  auto next = sync();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(new_kb_events(), (std::vector<Event>{{"kb-synced-personal", "p-meta"}, {"kb-synced", "p-meta"}}));
  // The embeddings are fetched again along with the metadata, since the copy from the failed try
  // was not kept.
  EXPECT_EQ(downloads(), before + 2);
  EXPECT_EQ(read(personal() / "embeddings.bin"), "meta fails");
  EXPECT_EQ(read(personal() / "embeddings.json"), R"({"meta":"p-meta"})");
  EXPECT_EQ(read(personal() / "version.txt"), "p-meta");
}

// The tiers are the user's alone, folders an earlier build left open included; a user id that
// names the common tier's folder is no user id.
TEST_F(KbSyncFlow, TiersArePrivateAndTheCommonFolderIsNoUser) {
  // The mask is process-wide. With 022 new folders would come out open to others, so private modes
  // must come from the sync itself. It is put back before the first assertion that could leave the
  // test.
  auto old_mask = ::umask(022);
  fs::create_directories(personal());
  ::chmod((root / "data/kb").c_str(), 0755);
  ::chmod(personal().c_str(), 0755);
  auto got = sync();
  ::umask(old_mask);
  ASSERT_TRUE(got) << got.error();
  // Answers 01 when the path cannot be read, a value that stands for "no such file". The loop
  // below expects it for data/kb, which must hold no tier files of its own.
  auto mode = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01;
  };
  for (auto dir : {root / "data/kb", common(), personal()}) {
    EXPECT_EQ(mode(dir), 0700u) << dir;
    for (auto name : {"embeddings.bin", "embeddings.json", "version.txt"})
      EXPECT_EQ(mode(dir / name), dir == root / "data/kb" ? 01u : 0600u) << dir / name;
  }

  // As a user id this would make the personal folder the same as the common one, so it must be
  // refused before anything is fetched.
  ASSERT_TRUE(auth::kc_set("user_id", "_common"));
  kb_events();
  auto before = downloads();
  auto refused = sync();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not signed in");
  EXPECT_EQ(downloads(), before);
  EXPECT_EQ(new_kb_events(), std::vector<Event>{});
}

// An embeddings file that cannot even be looked at (a folder the user may not search, a link
// loop) is not current: the tier downloads again instead of the sync throwing.
TEST_F(KbSyncFlow, AnEmbeddingsFileThatCannotBeCheckedIsDownloadedAgain) {
  ASSERT_TRUE(sync());
  kb_events();
  fs::remove(personal() / "embeddings.bin");
  // The link's relative target is its own name in the same folder, so following it fails with a
  // loop error rather than "not found".
  fs::create_symlink("embeddings.bin", personal() / "embeddings.bin");
  // The version is new, so version.txt cannot settle the question and the embeddings file has to
  // be looked at.
  manifest({{"personal", tier("p-loop", "after the loop", "{}")}});
  auto got = sync();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(new_kb_events(), (std::vector<Event>{{"kb-synced-personal", "p-loop"}, {"kb-synced", "p-loop"}}));
  // Reading through the loop would give an empty string, so this also shows that the download
  // replaced the link.
  EXPECT_EQ(read(personal() / "embeddings.bin"), "after the loop");
}

// The limit is on stalls, not on the whole transfer: a download that keeps moving for twice the
// stall limit completes; one that stops for longer than it fails.
TEST_F(KbSyncFlow, SlowDownloadsCompleteAndStalledOnesFail) {
  limits.stall_limit = 1s;
  std::string big(64 * 1024, 'k');
  auto slow = tier("slow", big, "{}");
  serve("slow.bin", big, {{"chunk_bytes", 4096}, {"chunk_delay_ms", 150}});  // 16 pieces over ~2.3 s
  manifest({{"personal", slow}});
  auto got = sync();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read(personal() / "embeddings.bin"), big);

  // Uses another letter than the first file on purpose: with the same bytes the digest would match
  // the installed embeddings and nothing would be downloaded.
  std::string other(64 * 1024, 's');
  auto stalled = tier("stalled", other, "{}");
  // Two pieces of 32 KiB with three seconds between them, so the silence lasts well past the
  // one-second limit.
  serve("stalled.bin", other, {{"chunk_bytes", 32 * 1024}, {"chunk_delay_ms", 3000}});
  manifest({{"personal", stalled}});
  auto start = std::chrono::steady_clock::now();
  auto failed = sync();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("download personal embeddings.bin: read body: ")) << failed.error();
  // Ending before the three-second gap is over shows that the limit stopped the transfer, not the
  // arrival of the next piece.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
  EXPECT_EQ(read(personal() / "embeddings.bin"), big);
  EXPECT_EQ(read(personal() / "version.txt"), "slow");
}

// The app's own loop between syncs waits for nothing but a request or the app's end: a request
// makes one more sync at once, and the app going away ends the loop at once, long before its
// five-minute pause.
TEST_F(KbSyncFlow, TheLoopSyncsOnRequestAndEndsWithTheApp) {
  // With an empty manifest a sync makes one manifest request and no downloads, so counting those
  // requests counts syncs.
  manifest(json::object());
  auto manifests = [&] {
    std::size_t n = 0;
    for (auto& r : stub.requests())
      if (r["path"].get<std::string>().starts_with("/kb/manifest")) ++n;
    return n;
  };
  // Polls every 20 ms and gives up after 60 s, which is still far below the five-minute pause. A
  // sync that merely came with the next pause would therefore be too late to pass.
  auto until = [&](std::size_t count) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      if (manifests() >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  // Shared with the thread, so that the promise is still there if the thread is detached and
  // outlives the test body.
  auto ended = std::make_shared<std::promise<void>>();
  auto ended_future = ended->get_future();
  // The lambda is mutable so that its pointer can be moved into sync_loop. A copy kept here would
  // hold the app alive for as long as the loop runs.
  std::thread loop([a = std::shared_ptr<shell::AppHandle>(app), ended]() mutable {
    sync_loop(std::move(a));
    ended->set_value();
  });
  ASSERT_TRUE(until(1)) << "the first sync";
  // Waits for each sync before sending the next request, so every request has to cause a sync of
  // its own and the total comes to exactly three.
  for (std::size_t n = 2; n <= 3; ++n) {
    ASSERT_TRUE(app->emit("kb-should-sync", nullptr));
    ASSERT_TRUE(until(n)) << "sync on request " << n;
  }
  EXPECT_EQ(manifests(), 3u);
  // Drops the fixture's own reference. The loop can end only if it does not keep the app alive
  // itself while it waits.
  app.reset();
  bool ended_in_time = ended_future.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(ended_in_time) << "the loop outlived the app";
  // Joining a loop that never ended would hang the whole run, so in that case the thread is let go
  // and the failure above stands.
  if (ended_in_time) loop.join();
  else loop.detach();
}

}  // namespace
}  // namespace kb_sync
