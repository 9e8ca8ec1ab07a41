/*
 * Checks that folders and files are made accessible to the user alone, that new files do not
 * overwrite taken names, and that a log is rotated by size. Each test works in its own temporary
 * folder and compares permission bits, contents and the system error text on failure.
 */
#include "private_files/private_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "test_support/child.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Returns the permission bits without the file type. A failed stat gives 0, which matches none of
// the expected modes, so a missing path fails the test.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(PrivateDir, CreatedClosedOrTightened) {
  test_support::TempDir dir;
  // The missing parents are created too, though only the last folder's mode is checked.
  ASSERT_TRUE(private_files::make_private_dir(dir / "a/b/logs"));
  EXPECT_EQ(mode_of(dir / "a/b/logs"), 0700u);

  // The chmod that follows sets the mode explicitly because a newly created folder's mode depends
  // on the umask.
  fs::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  ASSERT_TRUE(private_files::make_private_dir(dir / "open"));
  EXPECT_EQ(mode_of(dir / "open"), 0700u);

  test_support::write_file(dir / "file", "");
  auto refused = private_files::make_private_dir(dir / "file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not a directory");
}

TEST(PrivateFile, WrittenAndAppendedOnlyForTheUser) {
  test_support::TempDir dir;
  ASSERT_TRUE(private_files::write_private_file(dir / "report.log", "first"));
  EXPECT_EQ(mode_of(dir / "report.log"), 0600u);
  // A plain write replaces the content, unlike the append mode used further down.
  ASSERT_TRUE(private_files::write_private_file(dir / "report.log", "second"));
  EXPECT_EQ(test_support::read_file(dir / "report.log"), "second");

  // A file an earlier build left readable is tightened before anything more is written to it.
  test_support::write_file(dir / "old.jsonl", "a\n");
  ::chmod((dir / "old.jsonl").c_str(), 0644);
  auto fd = private_files::open_private(dir / "old.jsonl", private_files::Open::append);
  ASSERT_TRUE(fd) << fd.error();
  // Opening alone tightens the mode; nothing has been written at this point.
  EXPECT_EQ(mode_of(dir / "old.jsonl"), 0600u);

  // Writing a file does not create its parent folder.
  auto refused = private_files::write_private_file(dir / "missing/x", "y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No such file or directory");
}

// A new file never replaces what has the name already, a dangling link included.
TEST(PrivateFile, ANewFileLeavesATakenNameAlone) {
  test_support::TempDir dir;
  using private_files::Created;
  EXPECT_EQ(private_files::write_new_private_file(dir / "a.log", "first"), Created::written);
  EXPECT_EQ(mode_of(dir / "a.log"), 0600u);
  // A taken name is a normal result, not an error, so the returned object still holds a value; a
  // missing folder, further down, gives an error instead.
  EXPECT_EQ(private_files::write_new_private_file(dir / "a.log", "second"), Created::name_taken);
  EXPECT_EQ(test_support::read_file(dir / "a.log"), "first");
  fs::create_symlink(dir / "nowhere", dir / "link.log");
  EXPECT_EQ(private_files::write_new_private_file(dir / "link.log", "x"), Created::name_taken);
  // The link was not followed: a write through it would have created its target.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  auto refused = private_files::write_new_private_file(dir / "missing/x", "y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No such file or directory");
}

TEST(Rotation, OnlyALargerFileBecomesThePreviousGeneration) {
  test_support::TempDir dir;
  test_support::write_file(dir / "hud.log", std::string(10, 'a'));
  test_support::write_file(dir / "hud.log.1", "older");
  // The size must exceed the limit: 10 bytes stay at limit 10 and rotate at limit 9, replacing the
  // older generation.
  EXPECT_FALSE(private_files::rotate_if_larger(dir / "hud.log", 10));
  EXPECT_TRUE(private_files::rotate_if_larger(dir / "hud.log", 9));
  EXPECT_EQ(test_support::read_file(dir / "hud.log.1"), std::string(10, 'a'));
  EXPECT_FALSE(fs::exists(dir / "hud.log"));
  // The file has just been moved away, and a missing file is not rotated even at limit 0.
  EXPECT_FALSE(private_files::rotate_if_larger(dir / "hud.log", 0));
}

TEST(LogMaxBytes, Table) {
  struct Case {
    const char* text;
    std::uint64_t want;
  };
  // The same rows as the log sink's threshold table, so both parsers must agree: an optional plus,
  // digits, non-zero and within 64 bits, else the default.
  const Case cases[] = {
      {nullptr, 8'388'608},
      {"", 8'388'608},
      {"+1000", 1000},
      {"1000", 1000},
      {"0", 8'388'608},
      {"+0", 8'388'608},
      {"-1", 8'388'608},
      {"1e6", 8'388'608},
      {"1000 ", 8'388'608},
      {" 1000", 8'388'608},
      {"+", 8'388'608},
      {"++1", 8'388'608},
      {"18446744073709551615", 18'446'744'073'709'551'615ull},
      {"18446744073709551616", 8'388'608},  // one past u64
      {"00042", 42},
  };
  for (const auto& c : cases) EXPECT_EQ(private_files::log_max_bytes(c.text), c.want) << (c.text ? c.text : "(unset)");
}

}  // namespace
