// Report upload's pure pieces: the reason in a stem, the multipart body, which paths make a pair.
#include "report_upload/report_upload.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace report_upload {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as given, and an existing file is overwritten.
void touch(const fs::path& path, std::string_view text = "x") { std::ofstream(path, std::ios::binary) << text; }

TEST(ReportStem, ReasonIsBetweenThePrefixAndTheLastDash) {
  struct Case {
    std::string_view stem, reason;
  };
  // The prefix is removed and the rest is cut at its last dash, so "report-a-b-c-9" keeps the
  // dashes inside "a-b-c", and a "_2" disappears along with the seconds. Two dashes in a row give
  // an empty reason, whereas a stem with no dash after the prefix falls back to "retry".
  const Case cases[] = {{"report-question_no_turn-1785761595", "question_no_turn"},
                        {"report-manual-1", "manual"},
                        {"report--17", ""},
                        {"report-a-b-c-9", "a-b-c"},
                        {"report-manual-1785761595_2", "manual"},  // the second of one second
                        {"report-x", "retry"},
                        {"report-", "retry"}};
  for (auto c : cases) EXPECT_EQ(reason_from_stem(c.stem), c.reason) << c.stem;
}

TEST(ReportMultipart, PartsInOrderWithNamesTypesAndAFreeBoundary) {
  // The reason has neither a file name nor a type, so its part must carry no Content-Type line.
  // Passing the boundary makes the whole body predictable.
  auto form = build_multipart({{"reason", std::nullopt, std::nullopt, "manual"},
                               {"log", "report.log", "text/plain", "L1\nL2"},
                               {"html", "report.html", "text/html", "<p>h</p>"}},
                              "B");
  EXPECT_EQ(form.content_type, "multipart/form-data; boundary=B");
  // Each part opens with the boundary line and ends with a line break, and the last boundary has
  // two extra dashes. The bare newline inside the log stays as it is, though the framing uses CR
  // LF.
  EXPECT_EQ(
      form.body,
      "--B\r\nContent-Disposition: form-data; name=\"reason\"\r\n\r\nmanual\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"log\"; filename=\"report.log\"\r\nContent-Type: text/plain\r\n"
      "\r\nL1\nL2\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"html\"; filename=\"report.html\"\r\nContent-Type: "
      "text/html\r\n\r\n<p>h</p>\r\n--B--\r\n");
  // No boundary is passed here, so one is generated. The content imitates the start of a boundary
  // line to show that a shared beginning does no harm.
  auto random = build_multipart({{"log", "report.log", "text/plain", "--sonavox-"}});
  auto boundary = random.content_type.substr(random.content_type.find('=') + 1);
  EXPECT_TRUE(boundary.starts_with("sonavox-")) << boundary;
  // The search starts just after the opening "--" and boundary. The closing one is followed by
  // dashes, not a line break, so a hit could come only from the content.
  EXPECT_EQ(random.body.find(boundary + "\r\n", 2 + boundary.size()), std::string::npos);
}

TEST(ReportPair, OnlyReportFilesDirectlyInTheFolder) {
  test_support::TempDir home;
  test_support::TempDir elsewhere;
  auto dir = home / "logs";
  fs::create_directories(dir / "sub");
  for (auto name : {"report-a-1.log", "report-a-1.html", "report-b-2.log", "report-b-2.html", "notes.log", "notes.html",
                    "report-c-3.txt"})
    touch(dir / name);
  touch(dir / "sub/report-d-4.log");
  touch(dir / "sub/report-d-4.html");
  touch(elsewhere / "report-e-5.log");
  touch(elsewhere / "secret.txt");
  // The name fits and the snapshot is present, so the link is the sole reason for refusing this
  // pair.
  fs::create_symlink(elsewhere / "secret.txt", dir / "report-f-6.log");
  touch(dir / "report-f-6.html");
  // The target is itself a valid report in the folder, yet the pair is refused: a link is not
  // accepted even when it stays inside.
  fs::create_symlink(dir / "report-b-2.log", dir / "report-g-7.log");
  touch(dir / "report-g-7.html");

  EXPECT_TRUE(is_report_pair(dir, dir / "report-a-1.log", dir / "report-a-1.html"));
  // The path is judged after the dots are resolved, so a detour that ends in the folder is
  // accepted.
  EXPECT_TRUE(is_report_pair(dir, dir / "sub/../report-a-1.log", dir / "report-a-1.html"));
  struct Case {
    fs::path log, html;
    const char* why;
  };
  // In most rows one half is valid, so a check that looked at just the log or just the snapshot
  // would let some of them through. Matching stems are required too, as the row with two reports
  // shows.
  const Case refused[] = {
      {"/etc/passwd", dir / "report-a-1.html", "a system file"},
      {dir / "report-a-1.log", "/etc/hostname", "a system file as the snapshot"},
      {dir / "report-a-1.log", dir / "report-b-2.html", "two reports"},
      {dir / "notes.log", dir / "notes.html", "not named as a report"},
      {dir / "report-c-3.txt", dir / "report-a-1.html", "another extension"},
      {dir / "report-a-1.html", dir / "report-a-1.html", "the snapshot twice"},
      {dir / "sub/report-d-4.log", dir / "sub/report-d-4.html", "a sub-folder"},
      {elsewhere / "report-e-5.log", dir / "report-a-1.html", "a report name elsewhere"},
      {dir / "../logs/../../" / elsewhere.path().filename() / "secret.txt", dir / "report-a-1.html", "dot-dot"},
      {dir / "report-f-6.log", dir / "report-f-6.html", "a link leading out"},
      {dir / "report-g-7.log", dir / "report-g-7.html", "a link to another report"},
      {dir / "report-z-9.log", dir / "report-z-9.html", "missing files"},
      {dir, dir / "report-a-1.html", "the folder"},
  };
  for (const auto& c : refused) EXPECT_FALSE(is_report_pair(dir, c.log, c.html)) << c.why;
}

TEST(ReportPending, NewestFirstOnlyCompletePairsWithoutMarker) {
  test_support::TempDir dir;
  auto at = fs::file_time_type::clock::now();
  // Just the log's time is set back, while the snapshot keeps the current time, so the expected
  // order depends on the log alone.
  auto pair = [&](const std::string& stem, int age_s) {
    touch(dir / (stem + ".log"));
    touch(dir / (stem + ".html"));
    fs::last_write_time(dir / (stem + ".log"), at - std::chrono::seconds(age_s));
  };
  pair("report-old-1", 300);
  pair("report-new-3", 10);
  pair("report-mid-2", 100);
  // At one second old this pair would come before the three expected ones if its marker were
  // ignored.
  pair("report-sent-4", 1);
  touch(dir / "report-sent-4.uploaded", "sent");
  touch(dir / "report-lonely-5.log");  // no snapshot
  // A log dump lies in the same folder but has another prefix, so the flush leaves it alone.
  touch(dir / "hud-6.log");
  // Links are never pending, whether they lead out of the folder or to another report: the flush
  // reads only what upload_report would.
  test_support::TempDir elsewhere;
  touch(elsewhere / "secret.txt", "private");
  fs::create_symlink(elsewhere / "secret.txt", dir / "report-out-7.log");
  touch(dir / "report-out-7.html");
  fs::create_symlink(dir / "report-new-3.log", dir / "report-twin-8.log");
  touch(dir / "report-twin-8.html");
  // Here the log is a real file and the snapshot is the link, so both halves have to be checked.
  touch(dir / "report-page-9.log");
  fs::create_symlink(elsewhere / "secret.txt", dir / "report-page-9.html");
  // A folder can carry a report's name as well, and it must not be taken for a log.
  fs::create_directory(dir / "report-folder-10.log");
  touch(dir / "report-folder-10.html");
  auto pending = pending_reports(dir.path());
  ASSERT_TRUE(pending) << pending.error();
  std::vector<std::string> names;
  for (auto& p : *pending) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"report-new-3.log", "report-mid-2.log", "report-old-1.log"}));

  // A folder that cannot be read is an error, which keeps it apart from a folder with nothing
  // pending.
  auto missing = pending_reports(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("read reports dir: ")) << missing.error();
}

}  // namespace
}  // namespace report_upload
