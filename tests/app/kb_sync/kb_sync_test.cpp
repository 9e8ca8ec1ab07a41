// The knowledge-base sync's pure pieces: manifest decoding, the digest check, version.txt, the
// bounded request queue and the loop's order of syncs and log lines.
#include "kb_sync/kb_sync.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace kb_sync {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

constexpr std::string_view kTier =
    R"({"version":"v2","embeddings_url":"http://h/e.bin","metadata_url":"http://h/e.json")";

TEST(KbManifest, BothTiersTopLevelFormAndNulls) {
  auto both = decode_manifest(std::string(R"({"common":)") + std::string(kTier) + R"(,"checksum":null,"extra":1},)" +
                              R"("personal":)" + std::string(kTier) + R"(,"size_bytes":7,"count":3},"unknown":[1]})");
  ASSERT_TRUE(both) << both.error();
  ASSERT_TRUE(both->common && both->personal);
  EXPECT_EQ(both->common->checksum, std::nullopt);
  EXPECT_EQ(both->personal->size_bytes, 7u);
  EXPECT_EQ(both->personal_tier()->version, "v2");

  // The single-tier form stands for the personal tier only when all three keys are there.
  auto top = decode_manifest(R"({"version":"t1","embeddings_url":"u1","metadata_url":"u2","checksum":"c"})");
  ASSERT_TRUE(top);
  auto personal = top->personal_tier();
  ASSERT_TRUE(personal);
  EXPECT_EQ(personal->version, "t1");
  EXPECT_EQ(personal->embeddings_url, "u1");
  EXPECT_EQ(personal->checksum, "c");
  EXPECT_FALSE(decode_manifest(R"({"version":"t1","embeddings_url":"u1"})")->personal_tier());
  EXPECT_FALSE(decode_manifest("{}")->personal_tier());
  EXPECT_FALSE(decode_manifest(R"({"common":null,"personal":null})")->common);
}

TEST(KbManifest, UnreadableManifestsNameTheirFault) {
  struct Case {
    std::string body;
    std::string contains;
  };
  const Case cases[] = {
      {R"({"personal":{"version":"v","embeddings_url":"e"}})", "missing field `metadata_url`"},
      {R"({"common":{"embeddings_url":"e","metadata_url":"m"}})", "missing field `version`"},
      {R"({"personal":{"version":3,"embeddings_url":"e","metadata_url":"m"}})", "`version`"},
      {R"({"personal":{"version":"v","embeddings_url":"e","metadata_url":"m","size_bytes":-1}})", "`size_bytes`"},
      {R"({"personal":"v1"})", "`personal`"},
      {"not json", "not JSON"},
      {"[1,2]", "object"},
  };
  for (const auto& c : cases) {
    auto got = decode_manifest(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_TRUE(got.error().starts_with("decode manifest: ")) << got.error();
    EXPECT_NE(got.error().find(c.contains), std::string::npos) << got.error();
  }
}

TEST(KbChecksum, PrefixAndCaseRules) {
  test_support::TempDir dir;
  auto file = dir / "embeddings.bin";
  write(file, "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string expected;
    bool matches;
  };
  const Case cases[] = {
      {digest, true},
      {upper, true},
      {"sha256:" + digest, true},
      {"sha256:" + upper, true},
      {"SHA256:" + digest, false},  // only the lower-case prefix is removed
      {"sha256: " + digest, false},
      {digest.substr(1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_checksum(file, c.expected).has_value(), c.matches) << c.expected;

  auto wrong = verify_checksum(file, "SHA256:" + upper);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "expected sha256:" + digest + ", got " + digest);
  auto missing = verify_checksum(dir / "none.bin", digest);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("read \"" + (dir / "none.bin").string() + "\": ")) << missing.error();
}

TEST(KbVersion, SurroundingWhiteSpaceIgnoredAndBlankMeansNone) {
  test_support::TempDir dir;
  EXPECT_EQ(read_local_version(dir.path()), std::nullopt);
  struct Case {
    std::string content;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"v1", "v1"}, {"v1\n", "v1"}, {" \tv1 \r\n", "v1"}, {"", std::nullopt}, {" \n\t", std::nullopt}};
  for (const auto& c : cases) {
    write(dir / "version.txt", c.content);
    EXPECT_EQ(read_local_version(dir.path()), c.version) << '"' << c.content << '"';
  }
  ASSERT_TRUE(write_local_version(dir.path(), "v 9"));
  std::ifstream in(dir / "version.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "v 9");  // exactly, no line end
}

TEST(KbUserId, OnlyNamesOfOneFolder) {
  for (std::string_view id : {"u1", "user@example", "a.b", "...", "_Common", "_common2"})
    EXPECT_TRUE(usable_user_id(id)) << id;
  for (std::string_view id :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
        std::string_view("/"), std::string_view("a\0b", 3), std::string_view("_common")})
    EXPECT_FALSE(usable_user_id(id)) << id;
}

TEST(KbSyncRequests, HoldsFourAndDropsTheFifth) {
  SyncRequests q;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.push()) << i;
  EXPECT_FALSE(q.push());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.take_for(0ms)) << i;
  EXPECT_FALSE(q.take_for(10ms));
  // A waiting taker is woken by a request from another thread.
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    q.push();
  });
  EXPECT_TRUE(q.take_for(10s));
  later.join();
}

// Closing wakes a taker waiting on a long limit, and every later take answers at once, even with
// requests still queued: a closed queue paces nothing.
TEST(KbSyncRequests, CloseWakesTheTakerForGood) {
  SyncRequests q;
  EXPECT_FALSE(q.closed());
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    q.close();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.take_for(300s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  later.join();
  EXPECT_TRUE(q.closed());
  EXPECT_TRUE(q.push());
  EXPECT_FALSE(q.take_for(300s));
}

// Five requests during a long first sync make four more syncs, one after the other, then the loop
// waits its pause; the first sync logs only a failure, later ones every outcome.
TEST(KbSyncLoop, QueuedRequestsRunOneSyncEachAndOutcomesAreLogged) {
  SyncRequests q;
  std::vector<base::Result<std::optional<std::string>>> outcomes = {
      std::optional<std::string>("v0"), std::unexpected(std::string("no net")), std::optional<std::string>(),
      std::optional<std::string>("v3"), std::optional<std::string>("v4")};
  std::size_t syncs = 0, accepted = 0, pauses = 0;
  std::vector<std::string> logs;
  SyncLoopDeps deps;
  deps.pause = 300'000ms;
  deps.running = [&] { return pauses == 0; };
  deps.sync = [&]() -> base::Result<std::optional<std::string>> {
    if (syncs == 0)
      for (int i = 0; i < 5; ++i) accepted += q.push();
    return outcomes.at(syncs++);
  };
  deps.wait = [&](std::chrono::milliseconds pause) {
    EXPECT_EQ(pause, 300'000ms);
    if (q.take_for(0ms)) return true;
    ++pauses;  // nothing queued: the loop would sleep out its pause; the test ends it here
    return false;
  };
  deps.log = [&](std::string line) { logs.push_back(std::move(line)); };
  run_sync_loop(deps);
  EXPECT_EQ(accepted, 4u);
  EXPECT_EQ(syncs, 5u);
  EXPECT_EQ(logs, (std::vector<std::string>{"[kb-sync] failed: no net", "[kb-sync] user has no KB yet",
                                            "[kb-sync] version=v3", "[kb-sync] version=v4"}));

  // A failed first sync is the only first outcome written.
  syncs = 0;
  pauses = 1;
  logs.clear();
  deps.running = [&] { return syncs == 0; };
  deps.sync = [&]() -> base::Result<std::optional<std::string>> {
    ++syncs;
    return std::unexpected(std::string("not signed in"));
  };
  run_sync_loop(deps);
  EXPECT_EQ(logs, std::vector<std::string>{"[kb-sync] initial sync failed: not signed in"});
}

// A sync that throws (a file-system error nobody turned into a value) must not end the loop, nor
// leave the loop's thread, where it would end the app.
TEST(KbSyncLoop, ASyncThatThrowsFailsOnlyThatSync) {
  std::size_t syncs = 0;
  std::vector<std::string> logs;
  SyncLoopDeps deps;
  deps.running = [&] { return syncs < 3; };
  deps.sync = [&]() -> base::Result<std::optional<std::string>> {
    switch (syncs++) {
      case 0:
        throw fs::filesystem_error("status", "/kb/u1/embeddings.bin",
                                   std::make_error_code(std::errc::permission_denied));
      case 1: throw 7;
      default: return std::optional<std::string>("v2");
    }
  };
  deps.wait = [](std::chrono::milliseconds) { return true; };
  deps.log = [&](std::string line) { logs.push_back(std::move(line)); };
  run_sync_loop(deps);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_TRUE(logs[0].starts_with("[kb-sync] initial sync failed: ")) << logs[0];
  EXPECT_NE(logs[0].find("Permission denied"), std::string::npos) << logs[0];
  EXPECT_EQ(logs[1], "[kb-sync] failed: unknown failure");
  EXPECT_EQ(logs[2], "[kb-sync] version=v2");
}

}  // namespace
}  // namespace kb_sync
