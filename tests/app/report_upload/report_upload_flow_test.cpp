// Report pairs sent to the back-end stand-in: one upload and its marker, the pending flush in
// batches of five, the size caps at and over the limit, the service's refusals, and paths outside
// the reports folder refused before anything is read or sent.
#include <fstream>

#include <gtest/gtest.h>

#include "account_test/backend_stub.hpp"
#include "keychain/keychain.hpp"
#include "platform_keychain/fake_secret_store.hpp"
#include "report_files/report_files.hpp"
#include "report_upload/report_upload.hpp"
#include "shell/testing/fake_app.hpp"

namespace report_upload {
namespace {

using account_test::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ReportUploadFlow : public testing::Test {
 protected:
  // The fake store has to be installed before any token is saved or read. Resolving the folder
  // through the app gives the tests the same folder that the upload calls accept.
  void SetUp() override {
    ASSERT_TRUE(stub.ok());
    auth::install_keychain_store(store);
    auto made = report_files::resolve_reports_dir(app);
    ASSERT_TRUE(made) << made.error();
    dir = *made;
  }
  // The installed store is not tied to this fixture's lifetime, so it is taken out again before
  // the next test.
  void TearDown() override { auth::install_keychain_store(nullptr); }

  // Tests that skip this call run signed out, because the access token is what an upload needs.
  void sign_in() {
    auto minted = stub.mint_session();
    ASSERT_TRUE(auth::kc_set("access_token", minted["access_token"].get<std::string>()));
  }
  // A pair as publish_report writes it, `age` old.
  fs::path report(const std::string& reason, std::uint64_t secs, std::string log = "log text\n",
                  std::string html = "<html></html>", std::chrono::seconds age = 0s) {
    // The seconds go into the file name alone. Flush order follows the modification time, which is
    // set separately below from the age.
    auto path = report_files::write_report(dir, reason, log, html,
                                           std::chrono::system_clock::time_point(std::chrono::seconds(secs)));
    EXPECT_TRUE(path) << path.error();
    fs::path log_path(*path);
    fs::last_write_time(log_path, fs::file_time_type::clock::now() - age);
    return log_path;
  }
  // The path is taken by value because replace_extension changes the object it is called on.
  static fs::path html_of(fs::path log) { return log.replace_extension(".html"); }
  base::Result<base::Json> upload(const fs::path& log, const std::string& reason) {
    return upload_report(app, log.string(), html_of(log).string(), reason);
  }
  json received() { return stub.get("/test/reports"); }

  test_support::TempDir root;
  account_test::BackendStub stub;
  // The stub must be declared first, since its address is read here while the members are being
  // built.
  sidecar_test::ScopedEnv proxy{"VELMORA_PROXY_URL", stub.base()};
  std::shared_ptr<platform_keychain::testing::FakeSecretStore> store =
      std::make_shared<platform_keychain::testing::FakeSecretStore>();
  std::shared_ptr<shell::testing::FakeApp> app = std::make_shared<shell::testing::FakeApp>(root.path());
  fs::path dir;
};

TEST_F(ReportUploadFlow, SignedOutReportWaitsForTheFlushAfterSignIn) {
  // The pair is written before sign-in, so the flush later has to find it on disk by itself.
  auto log = report("session_expired", 1700000000, "the log\n", "<p>snapshot</p>");
  auto refused = upload(log, "session_expired");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not signed in — report saved locally only");
  // The refusal comes before any network traffic, as the empty request list confirms.
  EXPECT_TRUE(stub.requests_to("POST /support/reports").empty());

  sign_in();
  auto flushed = flush_pending_reports(app);
  ASSERT_TRUE(flushed) << flushed.error();
  EXPECT_EQ(*flushed, "flushed 1 report(s), 0 failed, 0 older left on disk");
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["reason"], "session_expired");
  EXPECT_EQ(got[0]["log"], "the log\n");
  EXPECT_EQ(got[0]["html"], "<p>snapshot</p>");
  // The names sent are fixed, so the local file name with its time stamp does not leave the
  // machine.
  EXPECT_EQ(got[0]["log_name"], "report.log");
  EXPECT_EQ(got[0]["html_name"], "report.html");
  EXPECT_TRUE(got[0]["log_type"].get<std::string>().starts_with("text/plain"));
  EXPECT_TRUE(got[0]["html_type"].get<std::string>().starts_with("text/html"));
  // The marker shares the stem of the pair and holds the reason. Its presence is what makes the
  // next flush find nothing.
  auto marker = log;
  marker.replace_extension(".uploaded");
  std::ifstream in(marker);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "session_expired");
  EXPECT_EQ(*flush_pending_reports(app), "no pending reports");
}

TEST_F(ReportUploadFlow, UploadMarksThePairSoNoFlushSendsItAgain) {
  sign_in();
  auto log = report("manual", 1700000001);
  auto sent = upload(log, "manual");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, "uploaded (201 Created)");
  auto posted = stub.requests_to("POST /support/reports");
  ASSERT_EQ(posted.size(), 1u);
  // The header carries the token that sign_in stored, recognised by the start the stub gives to
  // its tokens.
  EXPECT_TRUE(posted[0]["authorization"].get<std::string>().starts_with("Bearer at_"));
  // A direct upload leaves the same marker as a flush does, so the pair is not sent twice.
  EXPECT_EQ(*flush_pending_reports(app), "no pending reports");
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(ReportUploadFlow, SevenPendingFlushTheFiveNewestThenTheRest) {
  sign_in();
  // Ages run from 70 s for r0 down to 10 s for r6, so a higher number is a newer report.
  const char* reasons[] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6"};
  for (int i = 0; i < 7; ++i)
    report(reasons[i], 1700000100 + static_cast<std::uint64_t>(i), "l", "h", std::chrono::seconds(70 - 10 * i));
  // This log is newer than all the others and would head the batch if it counted as pending.
  report("lonely", 1700000200);
  fs::remove(dir / "report-lonely-1700000200.html");  // a log without its snapshot is never pending

  auto first = flush_pending_reports(app);
  ASSERT_TRUE(first) << first.error();
  // Seven pending less a batch of five leaves two, which the message calls older because the
  // newest go first.
  EXPECT_EQ(*first, "flushed 5 report(s), 0 failed, 2 older left on disk");
  std::vector<std::string> order;
  for (auto& r : received()) order.push_back(r["reason"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"r6", "r5", "r4", "r3", "r2"}));

  EXPECT_EQ(*flush_pending_reports(app), "flushed 2 report(s), 0 failed, 0 older left on disk");
  EXPECT_EQ(received().size(), 7u);
  EXPECT_EQ(*flush_pending_reports(app), "no pending reports");
}

TEST_F(ReportUploadFlow, SizeCapsAtTheLimitAndOneByteOver) {
  sign_in();
  struct Case {
    std::size_t log, html;
    std::string error;  // empty: uploaded
  };
  // A size equal to the cap passes and one byte more fails. When both files are too large the
  // log's message wins, so the log is checked first.
  const Case cases[] = {
      {kLogCap, kHtmlCap, ""},
      {kLogCap + 1, 10, "log is 5242881 bytes, cap is 5242880"},
      {10, kHtmlCap + 1, "html is 2097153 bytes, cap is 2097152"},
      {kLogCap + 1, kHtmlCap + 1, "log is 5242881 bytes, cap is 5242880"},
  };
  // A new second for each case gives every pair its own stem, so the refused pairs all remain for
  // the flush below.
  std::uint64_t secs = 1700000300;
  std::size_t uploads = 0;
  for (const auto& c : cases) {
    auto log = report("cap", secs++, std::string(c.log, 'l'), std::string(c.html, 'h'));
    auto got = upload(log, "cap");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      // The counter moves only on success, so the check at the end of the loop proves that a
      // refused pair caused no request.
      ++uploads;
      auto last = received().back();
      EXPECT_EQ(last["log_size"], c.log);
      EXPECT_EQ(last["html_size"], c.html);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_EQ(stub.requests_to("POST /support/reports").size(), uploads) << "an over-size pair was sent";
  }
  // An over-size pair stays pending and fails the flush the same way each time.
  sidecar_test::CapturedStderr err;
  // Of the four pairs the first has its marker, which leaves three to fail. The flush still
  // returns a normal summary; the single failures go to stderr, which is why the capture starts
  // before this call.
  EXPECT_EQ(*flush_pending_reports(app), "flushed 0 report(s), 3 failed, 0 older left on disk");
  EXPECT_NE(err.text().find("[reports] retry failed for " + dir.string() + "/report-cap-"), std::string::npos);
  EXPECT_NE(err.text().find(": html is 2097153 bytes, cap is 2097152\n"), std::string::npos) << err.text();
}

TEST_F(ReportUploadFlow, RefusalsCarryTheStatusAndTheBodysFirst200Characters) {
  sign_in();
  // The body is 300 characters in 750 bytes, long enough to need cutting and uneven enough to tell
  // characters from bytes.
  std::string body;
  for (int i = 0; i < 150; ++i) body += "é…";  // two characters, five bytes
  // The stub answers in this order, so the first upload gets the 429 and the second the 401.
  stub.script("POST /support/reports", json::array({{{"status", 429}, {"body", body}},
                                                    {{"status", 401}, {"body", "{\"code\":\"invalid_token\"}"}}}));
  auto log = report("busy", 1700000400);
  auto slow = upload(log, "busy");
  ASSERT_FALSE(slow);
  std::string first200;
  // One hundred rounds make 200 characters, or 500 bytes. A cut at 200 bytes would give a shorter
  // text.
  for (int i = 0; i < 100; ++i) first200 += "é…";
  EXPECT_EQ(slow.error(), "upload 429 Too Many Requests: " + first200);
  auto denied = upload(log, "busy");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "upload 401 Unauthorized: {\"code\":\"invalid_token\"}");
  // A refused upload writes no marker, so the pair stays available for a later try.
  EXPECT_FALSE(fs::exists(dir / "report-busy-1700000400.uploaded"));

  // A service that cannot be reached.
  sidecar_test::ScopedEnv nowhere{"VELMORA_PROXY_URL", "http://127.0.0.1:9"};
  auto unreachable = upload(log, "busy");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("upload: ")) << unreachable.error();
}

TEST_F(ReportUploadFlow, PathsOutsideTheReportsFolderAreRefusedUnread) {
  sign_in();
  // These two files form a complete, properly named pair, so their location is the one thing left
  // to refuse.
  test_support::TempDir elsewhere;
  std::ofstream(elsewhere / "report-x-1.log") << "private";
  std::ofstream(elsewhere / "report-x-1.html") << "private";
  auto log = report("ok", 1700000500);
  struct Case {
    std::string log, html, error;
  };
  // An empty error means that the refusal is required but its wording is not checked. The last row
  // names a missing log inside the folder: it gets a read error, not the message about the
  // location.
  const Case cases[] = {
      {"/etc/passwd", html_of(log).string(), "not a report in the reports folder: /etc/passwd"},
      {(elsewhere / "report-x-1.log").string(), (elsewhere / "report-x-1.html").string(),
       "not a report in the reports folder: " + (elsewhere / "report-x-1.log").string()},
      {(dir / "../../../" / "etc/passwd").string(), html_of(log).string(), ""},
      {(dir / "report-none-1.log").string(), html_of(log).string(), "read log: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = upload_report(app, c.log, c.html, "ok");
    ASSERT_FALSE(got) << c.log;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // This holds after all four cases, although the user is signed in and could have sent something.
  EXPECT_TRUE(stub.requests_to("POST /support/reports").empty());
}

}  // namespace
}  // namespace report_upload
