/*
 * Exercises the session store on real files under a temporary folder. A session id is cleaned
 * first and then names a folder below data/sessions; append_record adds a line to that folder's
 * turns.jsonl or transcript.jsonl, and load_turns reads the turns back through the same cleaning.
 * Failures come back as values whose text starts with the step that failed. The tests cover the
 * two pure helpers first, then the files through a shared fixture.
 */
#include "session_store/session_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace session_store {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Unwanted bytes are dropped, not replaced, so different ids can end up equal: "a b\tc\nd" and
// "abcd" both give "abcd". Dots and slashes go too, which turns "../../etc/passwd" into the single
// folder name "etcpasswd". An id may come out empty, and callers have to treat that as an error.
TEST(SessionId, SanitisingKeepsOnlySafeCharacters) {
  struct Case {
    std::string id, want;
  };
  const Case cases[] = {
      {"hud-2026-08-18T09-04-05", "hud-2026-08-18T09-04-05"},
      {"../../etc/passwd", "etcpasswd"},
      {"/abs/../x_y", "absx_y"},
      {"a b\tc\nd", "abcd"},
      {"caf\xC3\xA9", "caf"},
      {"...///", ""},
      {"\xC3\xA9\xC3\xA8", ""},
      {std::string("a\0b", 3), "ab"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {[] {
         // This builds 100 characters, of which 50 are kept. Cutting to 80 before filtering would
         // leave only 40, so the limit has to count the kept characters.
         std::string s;
         for (int i = 0; i < 50; ++i) s += "k.";
         return s;
       }(),
       std::string(50, 'k')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_session_id(c.id), c.want) << c.id;
}

// A CR is dropped only together with the LF after it; elsewhere it is part of the record. "\r\n"
// leaves nothing once its line end is gone, so it yields no record.
TEST(RecordLines, SplittingDropsLineEndsAndEmptyLines) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\n\nb", {"a", "b"}},
      {"\r\n", {}},
      {"last\r", {"last\r"}},  // a lone CR at the very end is kept
      {"x\ry\n", {"x\ry"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_record_lines(c.text), c.want) << c.text;
}

class SessionFiles : public ::testing::Test {
 protected:
  // The store takes the data folder as a Result, so a failed lookup can be handed straight in.
  // Nothing creates this folder beforehand: the first append has to.
  Result<fs::path> data() const { return tmp.path() / "data"; }
  // The id is joined as it stands, so pass the cleaned form here.
  fs::path session_dir(std::string_view id) const { return tmp.path() / "data/sessions" / id; }
  TempDir tmp;
};

TEST_F(SessionFiles, TurnsRoundTripIncludingARecordWithALineFeed) {
  auto path = append_record(data(), Record::turn, "hud-1", R"({"ts":1,"raw":"x"})");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (session_dir("hud-1") / "turns.jsonl").string());
  ASSERT_TRUE(append_record(data(), Record::turn, "hud-1", "{\"ts\":2}\n"));  // already ends with LF
  // A line feed inside a record is not escaped, so this one append is read back as two records.
  ASSERT_TRUE(append_record(data(), Record::turn, "hud-1", "{\"a\":1}\n{\"b\":2}"));
  ASSERT_TRUE(append_record(data(), Record::turn, "hud-1", ""));  // an empty line, left out on load

  // A line feed is added only where the record does not already end with one. The empty record
  // therefore leaves a bare line feed, the second of the two at the end.
  EXPECT_EQ(read_file(*path), "{\"ts\":1,\"raw\":\"x\"}\n{\"ts\":2}\n{\"a\":1}\n{\"b\":2}\n\n");
  auto lines = load_turns(data(), "hud-1");
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(*lines, (std::vector<std::string>{R"({"ts":1,"raw":"x"})", R"({"ts":2})", R"({"a":1})", R"({"b":2})"}));
}

TEST_F(SessionFiles, TranscriptGoesToItsOwnFile) {
  auto path = append_record(data(), Record::transcript, "hud-1", R"({"speaker":"me"})");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (session_dir("hud-1") / "transcript.jsonl").string());
  // The session folder exists by now but holds no turns.jsonl, which counts as no turns and not as
  // an error.
  EXPECT_EQ(load_turns(data(), "hud-1").value(), std::vector<std::string>{});
}

TEST_F(SessionFiles, RecordsArePrivateToTheUser) {
  ASSERT_TRUE(append_record(data(), Record::turn, "hud-1", "{}"));
  ASSERT_TRUE(append_record(data(), Record::transcript, "hud-1", "{}"));
  // The mask leaves only the permission bits, without the file type. EXPECT is used because ASSERT
  // cannot return from a lambda that yields a value; after a failed stat the zeroed struct gives
  // mode 0, which matches no expectation below.
  auto mode = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(tmp.path() / "data/sessions"), 0700u);
  EXPECT_EQ(mode(session_dir("hud-1")), 0700u);
  EXPECT_EQ(mode(session_dir("hud-1") / "turns.jsonl"), 0600u);
  EXPECT_EQ(mode(session_dir("hud-1") / "transcript.jsonl"), 0600u);

  // Folders and files left open by an earlier run are closed again.
  ::chmod((tmp.path() / "data/sessions").c_str(), 0755);
  ::chmod((session_dir("hud-1") / "turns.jsonl").c_str(), 0644);
  // A mode given when a file is created does nothing to one that exists, so this append has to set
  // the modes again itself.
  ASSERT_TRUE(append_record(data(), Record::turn, "hud-1", "{}"));
  EXPECT_EQ(mode(tmp.path() / "data/sessions"), 0700u);
  EXPECT_EQ(mode(session_dir("hud-1") / "turns.jsonl"), 0600u);
}

TEST_F(SessionFiles, HostileIdsStayInsideTheSessionsFolder) {
  auto path = append_record(data(), Record::turn, "../../escape", "{}");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (session_dir("escape") / "turns.jsonl").string());
  // Uncleaned, data/sessions/../../escape would resolve to this path.
  EXPECT_FALSE(fs::exists(tmp.path() / "escape"));
}

TEST_F(SessionFiles, FailuresNameTheStep) {
  // Each call is wrapped in a function so that it runs inside the loop, next to its name. Only the
  // start of the error is compared, which lets a case leave out the system's own wording.
  struct Case {
    const char* name;
    std::function<Result<std::string>()> run;
    std::string error_prefix;
  };
  write_file(tmp.path() / "plain-file", "x");
  write_file(tmp.path() / "blocked/sessions", "a file where the folder should be");
  // A folder in the file's place makes the open fail even for root, whom permission bits would not
  // stop.
  fs::create_directories(tmp.path() / "dirs/sessions/s1/turns.jsonl");
  fs::create_directories(tmp.path() / "dirs/sessions/s1/transcript.jsonl");
  const Case cases[] = {
      {"empty id (turn)", [&] { return append_record(data(), Record::turn, "./..", "{}"); },
       "persist_turn: empty session_id after sanitize"},
      {"empty id (transcript)", [&] { return append_record(data(), Record::transcript, "", "{}"); },
       "persist_transcript: empty session_id after sanitize"},
      {"no app data folder",
       [&] { return append_record(std::unexpected(std::string("no home")), Record::turn, "s1", "{}"); },
       "app_data_dir: no home"},
      {"data folder under a file", [&] { return append_record(tmp.path() / "plain-file/data", Record::turn, "s1", "{}"); },
       "create session dir: "},
      {"sessions is a file", [&] { return append_record(tmp.path() / "blocked", Record::turn, "s1", "{}"); },
       "create session dir: Not a directory"},
      {"turns.jsonl is a folder", [&] { return append_record(tmp.path() / "dirs", Record::turn, "s1", "{}"); },
       "open turns.jsonl: Is a directory"},
      {"transcript.jsonl is a folder",
       [&] { return append_record(tmp.path() / "dirs", Record::transcript, "s1", "{}"); },
       "open transcript.jsonl: Is a directory"},
  };
  for (const auto& c : cases) {
    auto got = c.run();
    // Reading error() from a result that holds a value is undefined, so the test has to end here
    // if the call succeeded.
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().starts_with(c.error_prefix)) << c.name << ": " << got.error();
  }
}

TEST_F(SessionFiles, LoadingEdgeCases) {
  EXPECT_EQ(load_turns(data(), "never-written").value(), std::vector<std::string>{});
  EXPECT_EQ(load_turns(data(), "///").error(), "load_persisted_turns: empty session_id after sanitize");
  EXPECT_EQ(load_turns(std::unexpected(std::string("no home")), "s").error(), "app_data_dir: no home");

  write_file(session_dir("crlf") / "turns.jsonl", "{\"a\":1}\r\n{\"b\":2}\r\n");
  EXPECT_EQ(load_turns(data(), "crlf").value(), (std::vector<std::string>{R"({"a":1})", R"({"b":2})"}));

  // The byte 0xFF never occurs in UTF-8. One such line fails the whole load; it is not skipped.
  write_file(session_dir("binary") / "turns.jsonl", "{\"a\":\"\xFF\"}\n");
  auto bad = load_turns(data(), "binary");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("read turns.jsonl: ")) << bad.error();

  // Linux lets a folder be opened for reading and fails at the read, so this error may arise at a
  // later step than a failed open would.
  fs::create_directories(session_dir("folder") / "turns.jsonl");
  auto folder = load_turns(data(), "folder");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("read turns.jsonl: ")) << folder.error();
}

}  // namespace
}  // namespace session_store
