/*
 * Writes report pairs (a log and an HTML snapshot) and single log dumps, then checks their names,
 * bytes, permissions and error texts. The first tests call the writers directly with a fixed time,
 * which makes every file name predictable. The last one goes through the publishing calls, which
 * take the folder from the app and the time from the clock, so there just the start of a name can
 * be checked.
 */
#include "report_files/report_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "shell/testing/fake_app.hpp"
#include "test_support/temp_dir.hpp"

namespace report_files {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// This instant supplies the 1787000000 seen in the expected names.
const auto kAt = system_clock::time_point(std::chrono::seconds(1'787'000'000));

TEST(ReportNames, ReasonFilterAndTimeStamp) {
  struct Case {
    std::string reason, stem;
  };
  // A reason keeps ASCII letters, digits, dash and underscore, and at most 40 characters. The
  // accented letters lose both of their bytes, giving "cafcrme", and "a-b_c/../d" becomes
  // "a-b_cd", so a reason cannot lead out of the folder. If nothing is left, the two dashes meet.
  const Case cases[] = {
      {"manual", "report-manual-1787000000"},
      {"two words!", "report-twowords-1787000000"},
      {"caf\xC3\xA9 cr\xC3\xA8me", "report-cafcrme-1787000000"},
      {"   !!! ...", "report--1787000000"},
      {"a-b_c/../d", "report-a-b_cd-1787000000"},
      {std::string(50, 'r'), "report-" + std::string(40, 'r') + "-1787000000"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto path = write_report(tmp.path(), c.reason, "log", "<html>", kAt);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, (tmp.path() / (c.stem + ".log")).string()) << c.reason;
    EXPECT_EQ(read_file(tmp.path() / (c.stem + ".html")), "<html>");
  }
  // The value is unsigned, so a time before 1970 is held at 0 instead of wrapping to a huge
  // number. Fractions of a second are cut off, not rounded.
  EXPECT_EQ(unix_seconds(system_clock::time_point(std::chrono::seconds(-5))), 0u);
  EXPECT_EQ(unix_seconds(kAt + std::chrono::milliseconds(999)), 1'787'000'000u);
}

// Two reports with one reason in one second (or two dumps) each keep their own files: the later
// one gets "_2" after the seconds, then "_3".
TEST(ReportFiles, ContentIsWrittenByteForByteAndNothingOfTheSameSecondIsReplaced) {
  TempDir tmp;
  // The carriage return and the four-byte character would show any newline translation or
  // re-encoding.
  std::string log = "line 1\r\nline 2 \xF0\x9F\x8E\xA4\n";
  auto first = write_report(tmp.path(), "manual", log, "<first>", kAt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (tmp.path() / "report-manual-1787000000.log").string());
  // The snapshot takes the same "_2" as its log; the two files are matched by their common stem.
  auto second = write_report(tmp.path(), "manual", "second log", "", kAt);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, (tmp.path() / "report-manual-1787000000_2.log").string());
  auto third = write_report(tmp.path(), "manual", "third log", "<third>", kAt);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, (tmp.path() / "report-manual-1787000000_3.log").string());
  EXPECT_EQ(read_file(*first), log);
  EXPECT_EQ(read_file(tmp.path() / "report-manual-1787000000.html"), "<first>");
  EXPECT_EQ(read_file(*second), "second log");
  EXPECT_EQ(read_file(tmp.path() / "report-manual-1787000000_2.html"), "");
  EXPECT_EQ(read_file(tmp.path() / "report-manual-1787000000_3.html"), "<third>");

  // Dumps use their own "hud-" prefix, so the three reports already written for this second do not
  // push the first dump to a higher number.
  auto dump = write_log_dump(tmp.path(), "dump", kAt);
  ASSERT_TRUE(dump) << dump.error();
  EXPECT_EQ(*dump, (tmp.path() / "hud-1787000000.log").string());
  auto next_dump = write_log_dump(tmp.path(), "next dump", kAt);
  ASSERT_TRUE(next_dump) << next_dump.error();
  EXPECT_EQ(*next_dump, (tmp.path() / "hud-1787000000_2.log").string());
  EXPECT_EQ(read_file(*dump), "dump");
  EXPECT_EQ(read_file(*next_dump), "next dump");
}

TEST(ReportFiles, WriteFailuresNameTheFile) {
  TempDir tmp;
  // Root ignores folder permissions, so the writes are made to fail with a file where a folder is
  // expected, and a folder where the snapshot file should go.
  write_file(tmp.path() / "not-a-folder", "x");
  auto log_fails = write_report(tmp.path() / "not-a-folder", "manual", "L", "H", kAt);
  ASSERT_FALSE(log_fails);
  EXPECT_EQ(log_fails.error(), "write report log: Not a directory");

  // The log's name is still free, so no "_2" is chosen, and the folder in the snapshot's place is
  // met only after the log has been written.
  fs::create_directories(tmp.path() / "report-manual-1787000000.html");
  auto html_fails = write_report(tmp.path(), "manual", "L", "H", kAt);
  ASSERT_FALSE(html_fails);
  EXPECT_EQ(html_fails.error(), "write report html: Is a directory");
  EXPECT_EQ(read_file(tmp.path() / "report-manual-1787000000.log"), "L") << "the log stays on disk";

  auto dump_fails = write_log_dump(tmp.path() / "not-a-folder", "x", kAt);
  ASSERT_FALSE(dump_fails);
  EXPECT_EQ(dump_fails.error(), "write log: Not a directory");
}

// A path that cannot be read gives 0, which matches none of the expected modes, so a missing file
// fails the comparison. The mask drops the file type and keeps the permission bits.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(ReportCommands, WriteIntoTheShellsLogFolder) {
  TempDir tmp;
  auto app = std::make_shared<shell::testing::FakeApp>(tmp.path());
  // Reports carry transcripts and answers: a folder an earlier build left open is closed first.
  fs::create_directories(tmp.path() / "data/logs");
  ::chmod((tmp.path() / "data/logs").c_str(), 0755);
  auto report = publish_report(app, "manual", "L", "H");
  ASSERT_TRUE(report) << report.error();
  // The answer is a JSON string holding the log's path; the snapshot's path follows by swapping
  // the extension.
  fs::path log(report->get<std::string>());
  EXPECT_EQ(log.parent_path(), tmp.path() / "data/logs");
  EXPECT_TRUE(log.filename().string().starts_with("report-manual-"));
  EXPECT_EQ(read_file(fs::path(log).replace_extension(".html")), "H");
  // The folder was opened to 0755 above, so this shows that publishing tightens an existing folder
  // and not just a new one.
  EXPECT_EQ(mode_of(tmp.path() / "data/logs"), 0700u);
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(fs::path(log).replace_extension(".html")), 0600u);

  auto dump = publish_logs(app, "D");
  ASSERT_TRUE(dump) << dump.error();
  fs::path dump_path(dump->get<std::string>());
  EXPECT_EQ(dump_path.parent_path(), tmp.path() / "data/logs");
  EXPECT_TRUE(dump_path.filename().string().starts_with("hud-"));
  EXPECT_EQ(mode_of(dump_path), 0600u);

  // The reports folder cannot be created: its error is answered unchanged.
  write_file(tmp.path() / "blocked", "x");
  // The app's root is a regular file here, so no folder can be made beneath it.
  auto blocked = std::make_shared<shell::testing::FakeApp>(tmp.path() / "blocked");
  auto refused = publish_report(blocked, "manual", "L", "H");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("create app_log_dir: ")) << refused.error();
}

}  // namespace
}  // namespace report_files
