#include "boot_trace/boot_trace.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "shell/testing/fake_app.hpp"
#include "test_support/child.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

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
  boot_trace::append_line(path, "line one\n");
  boot_trace::append_line(path, "line two\n");
  boot_trace::append_line(std::nullopt, "only on stderr\n");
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
      for (int i = 0; i < 50; ++i) boot_trace::append_line(path, std::to_string(t) + big + "\n");
    });
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStderr();
  auto lines = test_support::lines_of(test_support::read_file(path));
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& line : lines) EXPECT_EQ(line.substr(1), big);
}

// The process-wide cells, in fresh processes started the way the app starts.
struct ProbeCase {
  std::string name;
  std::function<std::vector<std::string>(const test_support::TempDir&)> env;
  bool has_file;
};

TEST(BootTraceProcess, PathResolvedFromHomeOnly) {
  const ProbeCase cases[] = {
      {"home set", [](const test_support::TempDir& d) { return std::vector<std::string>{"HOME=" + d.path().string()}; },
       true},
      // XDG_DATA_HOME does not move the boot trace: it is built from HOME alone.
      {"xdg elsewhere",
       [](const test_support::TempDir& d) {
         return std::vector<std::string>{"HOME=" + d.path().string(), "XDG_DATA_HOME=" + (d / "xdg").string()};
       },
       true},
      {"no home", [](const test_support::TempDir&) { return std::vector<std::string>{}; }, false},
      // HOME is a regular file: the logs folder cannot be created.
      {"home not a folder",
       [](const test_support::TempDir& d) {
         test_support::write_file(d / "plainfile", "");
         return std::vector<std::string>{"HOME=" + (d / "plainfile").string()};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    auto r = test_support::run_program(BOOT_TRACE_PROBE, {"process=start", "js:boot=hello world"}, c.env(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    auto file = dir / ".local/share/com.sonavox.app/logs/boot-trace.log";
    // The stderr echo happens in every case.
    auto err = test_support::lines_of(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_TRUE(std::regex_match(err[0], std::regex(R"(\[trace\] +\d+ms  process        start)"))) << err[0];
    EXPECT_TRUE(std::regex_match(err[1], std::regex(R"(\[trace\] +\d+ms  js:boot        hello world)"))) << err[1];
    if (c.has_file) {
      EXPECT_EQ(r.out, test_support::read_file(file));
      auto lines = test_support::lines_of(r.out);
      ASSERT_EQ(lines.size(), 2u);
      // The first step of a run comes right after the start instant.
      auto ms = std::stol(lines[0].substr(0, 8));
      EXPECT_LT(ms, 1000) << lines[0];
      EXPECT_EQ(lines[0].substr(8), "ms  process        start");
    } else {
      EXPECT_EQ(r.out, "(no trace path)");
      EXPECT_FALSE(std::filesystem::exists(file));
    }
  }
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
