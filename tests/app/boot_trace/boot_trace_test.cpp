#include "boot_trace/boot_trace.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <sys/stat.h>

#include "shell/folders.hpp"
#include "shell/testing/fake_app.hpp"
#include "test_support/child.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kLimit = 8'388'608;

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(BootTraceFormat, LineLayout) {
  struct Case {
    std::optional<std::chrono::nanoseconds> elapsed;
    std::string phase, detail, want;
  };
  const Case cases[] = {
      // T0 not set yet: the elapsed field is 0.
      {std::nullopt, "setup", "entered", "       0ms  setup          entered\n"},
      // Milliseconds are truncated, never rounded.
      {1'999'999ns, "process", "start", "       1ms  process        start\n"},
      // Exactly 14 characters: one blank follows.
      {42ms, "abcdefghijklmn", "d", "      42ms  abcdefghijklmn d\n"},
      // Longer phases are written whole and still followed by one blank.
      {42ms, "js:a-rather-long-phase", "x y", "      42ms  js:a-rather-long-phase x y\n"},
      // Eight digits fill the field; nine widen it instead of being cut.
      {12'345'678ms, "ipc", "HANDLER got ping", "12345678ms  ipc            HANDLER got ping\n"},
      {123'456'789ms, "ipc", "", "123456789ms  ipc            \n"},
      // The detail is written unchanged, even with odd characters.
      {5ms, "cmd", "  a\tb ", "       5ms  cmd              a\tb \n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(boot_trace::format_line(c.elapsed, c.phase, c.detail), c.want) << c.phase;
}

TEST(BootTraceFile, ReadAnswers) {
  test_support::TempDir dir;
  EXPECT_EQ(boot_trace::read_trace_file(std::nullopt), "(no trace path)");
  EXPECT_EQ(boot_trace::read_trace_file(dir / "missing.log"), "(unreadable: No such file or directory)");

  std::filesystem::create_directories(dir / "folder.log");
  EXPECT_EQ(boot_trace::read_trace_file(dir / "folder.log"), "(unreadable: Is a directory)");

  test_support::write_file(dir / "bad.log", "ok line\n\xff\xfe broken\n");
  EXPECT_EQ(boot_trace::read_trace_file(dir / "bad.log"), "(unreadable: stream did not contain valid UTF-8)");

  test_support::write_file(dir / "good.log", "  1ms  setup  é ✓ 😀\n");
  EXPECT_EQ(boot_trace::read_trace_file(dir / "good.log"), "  1ms  setup  é ✓ 😀\n");
}

TEST(BootTraceFile, AppendsWholeLinesAndEchoesToStderr) {
  test_support::TempDir dir;
  auto path = dir / "boot-trace.log";
  test_support::write_file(path, "earlier run\n");
  testing::internal::CaptureStderr();
  boot_trace::append_line(path, "line one\n", kLimit);
  boot_trace::append_line(path, "line two\n", kLimit);
  boot_trace::append_line(std::nullopt, "only on stderr\n", kLimit);
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(test_support::read_file(path), "earlier run\nline one\nline two\n");
  EXPECT_EQ(err, "[trace] line one\n[trace] line two\n[trace] only on stderr\n");
}

TEST(BootTraceFile, ConcurrentStepsNeverMixWithinALine) {
  test_support::TempDir dir;
  auto path = dir / "boot-trace.log";
  std::string big(3000, 'x');
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) boot_trace::append_line(path, std::to_string(t) + big + "\n", kLimit);
    });
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStderr();
  auto lines = test_support::lines_of(test_support::read_file(path));
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& line : lines) EXPECT_EQ(line.substr(1), big);
}

// A file over the limit becomes boot-trace.log.1 before the next line: the trace keeps at most two
// generations of about the limit each, and no line is cut or lost from the newest ones.
TEST(BootTraceFile, RotatesOnceOverTheLimitWithWholeLines) {
  test_support::TempDir dir;
  auto path = dir / "boot-trace.log";
  testing::internal::CaptureStderr();
  std::vector<std::string> written;
  for (int i = 0; i < 100; ++i) {
    written.push_back("      " + std::to_string(1000 + i) + "ms  gates          RAG_ENABLED=1");
    boot_trace::append_line(path, written.back() + "\n", 1000);
    EXPECT_LE(std::filesystem::file_size(path), 1000u + written.back().size() + 1) << i;
  }
  testing::internal::GetCapturedStderr();
  auto older = test_support::lines_of(test_support::read_file(dir / "boot-trace.log.1"));
  auto newer = test_support::lines_of(test_support::read_file(path));
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(newer.empty());
  older.insert(older.end(), newer.begin(), newer.end());
  // The two generations hold the latest lines, whole and in order.
  EXPECT_EQ(older, std::vector<std::string>(written.end() - static_cast<long>(older.size()), written.end()));
  EXPECT_GE(older.size(), 1000u / written.back().size());
}

TEST(BootTraceFile, PrivateAndTightenedWhenNextWritten) {
  test_support::TempDir dir;
  testing::internal::CaptureStderr();
  boot_trace::append_line(dir / "new.log", "x\n", kLimit);
  test_support::write_file(dir / "old.log", "from an earlier build\n");
  ::chmod((dir / "old.log").c_str(), 0666);
  boot_trace::append_line(dir / "old.log", "y\n", kLimit);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(mode_of(dir / "new.log"), 0600u);
  EXPECT_EQ(mode_of(dir / "old.log"), 0600u);
  EXPECT_EQ(test_support::read_file(dir / "old.log"), "from an earlier build\ny\n");
}

// The process-wide cells, in fresh processes started the way the app starts.
//
// The trace lives in the app's data folder, which XDG_DATA_HOME moves exactly as it moves the
// shell's folders (hud.log, sessions): one folder holds them all.
TEST(BootTraceProcess, PathFollowsTheAppDataFolder) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(const test_support::TempDir&)> env;
    std::optional<std::string> file;  // relative to the temporary folder
  };
  const Case cases[] = {
      {"home only",
       [](const test_support::TempDir& d) { return std::vector<std::string>{"HOME=" + d.path().string()}; },
       ".local/share/com.sonavox.app/logs/boot-trace.log"},
      {"xdg data home",
       [](const test_support::TempDir& d) {
         return std::vector<std::string>{"HOME=" + d.path().string(), "XDG_DATA_HOME=" + (d / "xdg").string()};
       },
       "xdg/com.sonavox.app/logs/boot-trace.log"},
      // A relative XDG_DATA_HOME is not a data folder: the default under HOME is used.
      {"relative xdg",
       [](const test_support::TempDir& d) {
         return std::vector<std::string>{"HOME=" + d.path().string(), "XDG_DATA_HOME=xdg"};
       },
       ".local/share/com.sonavox.app/logs/boot-trace.log"},
      {"xdg without home",
       [](const test_support::TempDir& d) { return std::vector<std::string>{"XDG_DATA_HOME=" + (d / "xdg").string()}; },
       "xdg/com.sonavox.app/logs/boot-trace.log"},
      {"neither", [](const test_support::TempDir&) { return std::vector<std::string>{}; }, std::nullopt},
      // HOME is a regular file: the logs folder cannot be created.
      {"home not a folder",
       [](const test_support::TempDir& d) {
         test_support::write_file(d / "plainfile", "");
         return std::vector<std::string>{"HOME=" + (d / "plainfile").string()};
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    auto r = test_support::run_program(BOOT_TRACE_PROBE, {"process=start", "js:boot=hello world"}, c.env(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    // The stderr echo happens in every case.
    auto err = test_support::lines_of(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_TRUE(std::regex_match(err[0], std::regex(R"(\[trace\] +\d+ms  process        start)"))) << err[0];
    EXPECT_TRUE(std::regex_match(err[1], std::regex(R"(\[trace\] +\d+ms  js:boot        hello world)"))) << err[1];
    if (c.file) {
      auto file = dir / *c.file;
      EXPECT_EQ(r.out, test_support::read_file(file));
      EXPECT_EQ(mode_of(file), 0600u);
      EXPECT_EQ(mode_of(file.parent_path()), 0700u);
      auto lines = test_support::lines_of(r.out);
      ASSERT_EQ(lines.size(), 2u);
      // The first step of a run comes right after the start instant.
      auto ms = std::stol(lines[0].substr(0, 8));
      EXPECT_LT(ms, 1000) << lines[0];
      EXPECT_EQ(lines[0].substr(8), "ms  process        start");
    } else {
      EXPECT_EQ(r.out, "(no trace path)");
    }
  }
}

// The trace and the shell's folders follow one rule, so they never split: removing the app's data
// folder removes the trace too.
TEST(BootTracePath, InTheLogsFolderOfTheShellsDataFolder) {
  struct Case {
    const char *xdg, *home;
  };
  for (auto [xdg, home] : {Case{"/x", "/h"}, Case{nullptr, "/h"}, Case{"", "/h"}, Case{"rel", "/h"},
                           Case{"/x", nullptr}, Case{nullptr, ""}, Case{nullptr, nullptr}}) {
    SCOPED_TRACE(std::string(xdg ? xdg : "(unset)") + " " + (home ? home : "(unset)"));
    auto data = shell::app_data_dir_for("com.sonavox.app", xdg, home);
    auto trace = boot_trace::path_for(xdg, home);
    ASSERT_EQ(trace.has_value(), data.has_value());
    if (trace) {
      EXPECT_EQ(*trace, *data / "logs/boot-trace.log");
    }
  }
}

// As hud.log: a trace over SVC_HUD_LOG_MAX_BYTES at start becomes boot-trace.log.1, and a logs
// folder left open to others is closed.
TEST(BootTraceProcess, RotatedAtStartAndFolderTightened) {
  test_support::TempDir dir;
  auto logs = dir / ".local/share/com.sonavox.app/logs";
  test_support::write_file(logs / "boot-trace.log", std::string(2000, 'a') + "\n");
  ::chmod(logs.c_str(), 0755);
  auto r = test_support::run_program(BOOT_TRACE_PROBE, {"process=start"},
                                     {"HOME=" + dir.path().string(), "SVC_HUD_LOG_MAX_BYTES=1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test_support::read_file(logs / "boot-trace.log.1"), std::string(2000, 'a') + "\n");
  EXPECT_EQ(test_support::lines_of(test_support::read_file(logs / "boot-trace.log")).size(), 1u);
  EXPECT_EQ(mode_of(logs), 0700u);
}

TEST(BootTraceProcess, FileOnlyGrowsAcrossRuns) {
  test_support::TempDir dir;
  std::vector<std::string> env{"HOME=" + dir.path().string()};
  ASSERT_EQ(test_support::run_program(BOOT_TRACE_PROBE, {"process=start"}, env).status, 0);
  auto second = test_support::run_program(BOOT_TRACE_PROBE, {"process=start", "setup=RETURNED"}, env);
  auto lines = test_support::lines_of(second.out);
  ASSERT_EQ(lines.size(), 3u) << second.out;
  EXPECT_TRUE(lines[2].ends_with("setup          RETURNED"));
}

TEST(BootTraceProcess, ReadBeforeAnyStepIsUnreadableNotFound) {
  test_support::TempDir dir;
  auto r = test_support::run_program(BOOT_TRACE_PROBE, {}, {"HOME=" + dir.path().string()});
  EXPECT_EQ(r.out, "(unreadable: No such file or directory)");
}

std::vector<std::string> trace_details(const std::string& captured) {
  std::vector<std::string> out;
  for (auto& line : test_support::lines_of(captured)) {
    auto at = line.find("mainthread     ");
    if (at != std::string::npos) out.push_back(line.substr(at + 15));
  }
  return out;
}

TEST(Heartbeat, PostsThenBeatsEachProbeInOrder) {
  auto app = std::make_shared<shell::testing::FakeApp>();
  testing::internal::CaptureStderr();
  boot_trace::run_heartbeat(app, {1ms, 3});
  auto details = trace_details(testing::internal::GetCapturedStderr());
  EXPECT_EQ(details, (std::vector<std::string>{"post 1", "beat 1", "post 2", "beat 2", "post 3", "beat 3"}));
}

TEST(Heartbeat, EndsAtOnceWhenTheEventLoopIsGone) {
  auto app = std::make_shared<shell::testing::FakeApp>();
  app->loop_gone = true;
  testing::internal::CaptureStderr();
  boot_trace::run_heartbeat(app, {1ms, 120});
  EXPECT_EQ(trace_details(testing::internal::GetCapturedStderr()), std::vector<std::string>{"post 1"});
}

TEST(Heartbeat, DefaultsCoverTheFirstMinute) {
  boot_trace::HeartbeatOptions defaults;
  EXPECT_EQ(defaults.interval, 500ms);
  EXPECT_EQ(defaults.probes, 120);
}

}  // namespace
