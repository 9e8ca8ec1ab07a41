/*
 * Checks when the log sink takes over stdout and stderr, when it rotates hud.log first, and when
 * it leaves the streams alone. Each redirecting case sets its environment and calls init or the
 * setup step inside a child, whose exit status and captured pipes come back to the parent for
 * checking along with the files on disk. Status numbers chosen in each child lambda tell a failed
 * setup apart from a wrong outcome.
 */
#include "logsink/logsink.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "shell/testing/fake_app.hpp"
#include "test_support/child.hpp"
#include "test_support/temp_dir.hpp"

// Every case that may redirect runs in a child process, so the runner's own descriptors stay put.
namespace {

TEST(LogSinkThreshold, Table) {
  struct Case {
    const char* text;
    std::uint64_t want;
  };
  // Accepted text is at most one plus sign followed by digits, giving a non-zero value that fits
  // in 64 bits. Everything else, blanks around the number included, yields the default of
  // 8,388,608 bytes (8 MiB).
  const Case cases[] = {
      {nullptr, 8'388'608},  {"", 8'388'608},       {"+1000", 1000},    {"1000", 1000},
      {"0", 8'388'608},      {"+0", 8'388'608},     {"-1", 8'388'608},  {"1e6", 8'388'608},
      {"1000 ", 8'388'608},  {" 1000", 8'388'608},  {"+", 8'388'608},   {"++1", 8'388'608},
      {"18446744073709551615", 18'446'744'073'709'551'615ull},
      {"18446744073709551616", 8'388'608},  // one past u64
      {"00042", 42},
  };
  // Streaming a null const char* is not allowed, so the unset row prints a label instead.
  for (const auto& c : cases) EXPECT_EQ(logsink::parse_max_bytes(c.text), c.want) << (c.text ? c.text : "(unset)");
}

TEST(LogSinkRotation, AtThresholdKeptAboveRotated) {
  struct Case {
    std::size_t size;
    bool rotated;
  };
  // The limit set below is 1000 and the comparison is strict: 1000 bytes stay and are appended to,
  // 1001 bytes rotate.
  for (auto [size, rotated] : {Case{1000, false}, Case{1001, true}}) {
    SCOPED_TRACE(size);
    test_support::TempDir dir;
    auto logs = dir / "logs";
    test_support::write_file(logs / "hud.log", std::string(size, 'a'));
    test_support::write_file(logs / "hud.log.1", "older generation");
    auto r = test_support::run_in_child([&] {
      ::setenv("SVC_HUD_LOG_MAX_BYTES", "+1000", 1);
      // The limit must be in the environment before init, which receives just the folder. Exit
      // status 2 covers both an init error and an init that succeeded without redirecting.
      auto outcome = logsink::init(logs);
      if (!outcome || outcome->kind != logsink::Outcome::Kind::redirected) return 2;
      ::write(STDOUT_FILENO, "after redirect\n", 15);
      ::write(STDERR_FILENO, "to stderr\n", 10);
      return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    // Both streams now lead to the file; nothing reaches the pipes the child was started with.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // One older generation is kept: rotating moves hud.log over hud.log.1, so the "older
    // generation" text is gone. Without rotation the new lines follow the 1000 old bytes.
    if (rotated) {
      EXPECT_EQ(test_support::read_file(logs / "hud.log.1"), std::string(size, 'a'));
      EXPECT_EQ(test_support::read_file(logs / "hud.log"), "after redirect\nto stderr\n");
    } else {
      EXPECT_EQ(test_support::read_file(logs / "hud.log.1"), "older generation");
      EXPECT_EQ(test_support::read_file(logs / "hud.log"), std::string(size, 'a') + "after redirect\nto stderr\n");
    }
  }
}

TEST(LogSinkRotation, MissingLogIsCreatedWithoutRotation) {
  test_support::TempDir dir;
  auto logs = dir / "deep/logs";
  auto r = test_support::run_in_child([&] {
    // Neither "deep" nor "logs" exists yet, so init has to create the whole chain before it can
    // open the file.
    auto outcome = logsink::init(logs);
    if (!outcome || outcome->path != logs / "hud.log") return 2;
    std::fputs("first line\n", stderr);
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(test_support::read_file(logs / "hud.log"), "first line\n");
  EXPECT_FALSE(std::filesystem::exists(logs / "hud.log.1"));
}

// Opens a pseudo-terminal and makes it the child's stderr. Returns the master.
int stderr_to_pty() {
  // O_NOCTTY on both opens keeps the pseudo-terminal from becoming the controlling terminal of the
  // child.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
  // The slave can be opened only after grantpt and unlockpt have succeeded on the master.
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) return -1;
  ::dup2(slave, STDERR_FILENO);
  ::close(slave);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  // The master is non-blocking by now, so a caller's read with no data returns -1 instead of
  // hanging when the output went to the log.
  return master;
}

TEST(LogSinkTerminal, NotRedirectedUnlessForced) {
  struct Case {
    const char* force;
    bool redirected;
  };
  // Setting the variable is not enough: "true" behaves like unset, while "1" forces the redirect.
  for (auto [force, redirected] : {Case{nullptr, false}, Case{"true", false}, Case{"1", true}}) {
    SCOPED_TRACE(force ? force : "(unset)");
    test_support::TempDir dir;
    auto logs = dir / "logs";
    test_support::write_file(logs / "hud.log", std::string(20, 'x'));
    auto r = test_support::run_in_child([&] {
      int master = stderr_to_pty();
      if (master < 0) return 3;
      if (force) ::setenv("SVC_HUD_LOG_FORCE", force, 1);
      else ::unsetenv("SVC_HUD_LOG_FORCE");
      ::setenv("SVC_HUD_LOG_MAX_BYTES", "10", 1);
      auto outcome = logsink::init(logs);
      if (!outcome) return 4;
      bool was_redirected = outcome->kind == logsink::Outcome::Kind::redirected;
      ::write(STDERR_FILENO, "ping\n", 5);
      char buf[64];
      // The terminal shows the line only when the stream stayed on it.
      ssize_t seen = -1;
      // Terminal output may take a moment to arrive, so an unredirected stream is polled up to 50
      // times with 10 ms pauses, about half a second. After a redirect a single read is enough,
      // since nothing is expected.
      for (int i = 0; i < 50 && seen <= 0; ++i) {
        seen = ::read(master, buf, sizeof buf);
        if (seen <= 0 && !was_redirected) ::usleep(10'000);
        if (was_redirected) break;
      }
      // Packs two answers into one exit status: 10 or 20 for redirected or not, plus 1 if the
      // terminal showed the line. The wanted results are 10 (redirected, terminal silent) and 21
      // (not redirected, line shown).
      return (was_redirected ? 10 : 20) + (seen > 0 ? 1 : 0);
    });
    EXPECT_EQ(r.status, redirected ? 10 : 21) << r.err;
    if (redirected) {
      // Forced: the 20-byte log was over the 10-byte threshold and rotated.
      EXPECT_EQ(test_support::read_file(logs / "hud.log"), "ping\n");
      EXPECT_TRUE(std::filesystem::exists(logs / "hud.log.1"));
    } else {
      EXPECT_EQ(test_support::read_file(logs / "hud.log"), std::string(20, 'x'));
      EXPECT_FALSE(std::filesystem::exists(logs / "hud.log.1"));
    }
  }
}

TEST(LogSinkTerminal, NothingCreatedOnATerminal) {
  test_support::TempDir dir;
  auto logs = dir / "never";
  auto r = test_support::run_in_child([&] {
    // The master is deliberately left open until the child exits, so stderr still refers to a live
    // terminal when init looks at it.
    if (stderr_to_pty() < 0) return 3;
    ::unsetenv("SVC_HUD_LOG_FORCE");
    auto outcome = logsink::init(logs);
    return outcome && outcome->kind == logsink::Outcome::Kind::not_redirected ? 0 : 2;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(std::filesystem::exists(logs));
}

TEST(LogSinkSetupStep, Messages) {
  test_support::TempDir dir;
  // A regular file used as the app root makes creating data/logs below it fail, whatever the
  // user's permissions are.
  test_support::write_file(dir / "blocker", "a file where the data folder should be");
  struct Case {
    std::string name;
    std::filesystem::path root;  // FakeApp root; empty = no local data folder
    std::string want_out, want_err_prefix;
    bool file_has_line;
  };
  const Case cases[] = {
      {"redirected", dir / "home", "", "", true},
      {"no data folder", {}, "", "[logsink] no app_local_data_dir: no folder configured\n", false},
      {"folder not creatable", dir / "blocker",
       "", "[logsink] init failed, logs stay on stderr: create " + (dir / "blocker/data/logs").string() + ": ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = test_support::run_in_child([&] {
      auto app = std::make_shared<shell::testing::FakeApp>(c.root);
      logsink::run_setup_step(app);
      // Written after the step to show where stderr leads by then: into hud.log on success, to the
      // original pipe after a failure.
      std::fputs("after step\n", stderr);
      return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want_out);
    if (c.file_has_line) {
      // The report line goes to stdout, which is the file by then; so does everything after it.
      EXPECT_EQ(r.err, "");
      auto log = c.root / "data/logs/hud.log";
      EXPECT_EQ(test_support::read_file(log), "[logsink] capturing stdout+stderr → " + log.string() + "\nafter step\n");
    } else {
      // Failures leave stderr where it was: the message and later lines reach the original stream.
      EXPECT_TRUE(r.err.starts_with(c.want_err_prefix)) << r.err;
      EXPECT_TRUE(r.err.ends_with("after step\n")) << r.err;
    }
  }
}

}  // namespace
