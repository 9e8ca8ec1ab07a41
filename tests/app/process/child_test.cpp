#include "process/child.hpp"

#include <csignal>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sidecar_test/support.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using process::Stdio;

// The app's plain children and its supervised ones (own process group, killed when their starter
// ends) are started two different ways: each behaviour of a spawn holds for both.
enum class Kind { plain, supervised };

process::SpawnSpec spec_of(Kind kind, process::SpawnSpec spec) {
  spec.own_group = spec.die_with_starter = kind == Kind::supervised;
  return spec;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string run_sh(const std::string& script, process::EnvList overlay = {}, Kind kind = Kind::plain) {
  auto child = process::spawn(spec_of(
      kind, {"/bin/sh", {"-c", script}, std::move(overlay), std::nullopt, Stdio::null, Stdio::pipe, Stdio::null}));
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  auto out = read_all(child->stdout_pipe->get());
  EXPECT_TRUE(child->wait());
  return out;
}

TEST(OverlayEnvironment, LaterEntriesReplaceInPlaceAndNewOnesAppend) {
  auto env = process::overlay_environment({{"A", "1"}, {"B", "2"}}, {{"B", "x"}, {"C", "3"}, {"B", "y"}});
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=y", "C=3"}));
}

class Spawn : public ::testing::TestWithParam<Kind> {};

TEST_P(Spawn, ChildSeesOverlayWithoutTheParentChangingItsOwnEnvironment) {
  sidecar_test::ScopedEnv keep("SONAVOX_PROC_TEST", "parent");
  auto out = run_sh("printf %s \"$SONAVOX_PROC_TEST/$EXTRA\"", {{"SONAVOX_PROC_TEST", "child"}, {"EXTRA", "e"}},
                    GetParam());
  EXPECT_EQ(out, "child/e");
  EXPECT_STREQ(std::getenv("SONAVOX_PROC_TEST"), "parent");
}

TEST_P(Spawn, ChildGetsDefaultSignalsAnEmptyMaskAndOnlyItsThreeStreams) {
  // The app ignores SIGPIPE and blocks signals on some threads; a child that inherited either
  // would spin on broken pipes or never end on SIGTERM.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &saved);
  auto leaked = process::make_pipe();  // close-on-exec: must not reach the child
  ASSERT_TRUE(leaked);
  auto out = run_sh("grep -E 'SigIgn|SigBlk' /proc/self/status | cut -f2; ls /proc/self/fd | tr '\\n' ' '", {},
                    GetParam());
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  std::signal(SIGPIPE, old);
  std::istringstream lines(out);
  std::string blocked, ignored, fds;
  std::getline(lines, blocked);
  std::getline(lines, ignored);
  std::getline(lines, fds);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << out;
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << out;
  // sh, then ls: 0 1 2 and the directory ls itself has open.
  EXPECT_EQ(fds, "0 1 2 3 ") << out;
}

TEST_P(Spawn, MissingProgramAndBadFolderFailWithTheSystemText) {
  for (auto program : {"/nonexistent/program", "sonavox-no-such-program"}) {
    auto missing = process::spawn(spec_of(GetParam(), {program, {}, {}, std::nullopt}));
    ASSERT_FALSE(missing) << program;
    EXPECT_EQ(missing.error(), "No such file or directory") << program;
  }
  auto bad_cwd = process::spawn(spec_of(GetParam(), {"/bin/true", {}, {}, std::filesystem::path("/nonexistent/dir")}));
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error(), "No such file or directory");
}

TEST_P(Spawn, WorkingFolderAndSearchPath) {
  test_support::TempDir dir;
  auto child = process::spawn(spec_of(GetParam(), {"pwd", {}, {}, dir.path(), Stdio::null, Stdio::pipe, Stdio::null}));
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all(child->stdout_pipe->get()), std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(child->wait()->code, 0);
}

TEST_P(Spawn, StandardInputReachesTheChildAndItsErrorsComeBack) {
  auto child = process::spawn(
      spec_of(GetParam(), {"/bin/sh", {"-c", "read line; echo \"got $line\" >&2"}, {}, std::nullopt}));
  ASSERT_TRUE(child) << child.error();
  std::string line = "hello\n";
  ASSERT_TRUE(process::write_all(child->stdin_pipe->get(), std::as_bytes(std::span(line))));
  child->stdin_pipe.reset();
  EXPECT_EQ(read_all(child->stderr_pipe->get()), "got hello\n");
  EXPECT_EQ(child->wait()->code, 0);
}

INSTANTIATE_TEST_SUITE_P(Launch, Spawn, ::testing::Values(Kind::plain, Kind::supervised),
                         [](const auto& kind) { return kind.param == Kind::plain ? "Plain" : "Supervised"; });

// A supervised child leads a group of its own: a kill ends what it started too, and a Ctrl-C
// sent to the app's group does not reach it.
TEST(SupervisedChild, LeadsItsOwnGroupAndAKillEndsWhatItStarted) {
  auto child = process::spawn(spec_of(
      Kind::supervised,
      {"/bin/sh", {"-c", "sleep 30 & echo $!; wait"}, {}, std::nullopt, Stdio::null, Stdio::pipe, Stdio::null}));
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(child->leads_group());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_NE(::getpgid(child->pid()), ::getpgid(0));
  std::string line;
  for (char c; line.find('\n') == std::string::npos && ::read(child->stdout_pipe->get(), &c, 1) == 1;) line += c;
  int grandchild = std::stoi(line);
  EXPECT_EQ(::getpgid(grandchild), child->pid());

  // From another thread, as the supervisor's restart and shutdown do.
  auto handle = child->signal_handle();
  ASSERT_TRUE(handle);
  std::thread([&] { EXPECT_TRUE(handle->send(SIGKILL)); }).join();
  auto status = child->wait_for(10s, 10ms);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, (process::ExitStatus{-1, SIGKILL}));
  EXPECT_TRUE(sidecar_test::wait_until([&] { return !sidecar_test::process_alive(grandchild); }, 5s))
      << "the child's own child outlived the kill";
  EXPECT_FALSE(child->signal_handle()) << "a reaped child offers no way to signal its pid";
}

// The system ends a supervised child when the thread that started it ends, as it does when the
// app ends in any way; a plain child (a settings window the app opened) runs on.
TEST(SupervisedChild, EndsWithTheThreadThatStartedIt) {
  for (auto kind : {Kind::supervised, Kind::plain}) {
    std::optional<process::Child> child;
    std::thread([&] {
      auto started = process::spawn(
          spec_of(kind, {"/bin/sleep", {"30"}, {}, std::nullopt, Stdio::null, Stdio::null, Stdio::null}));
      ASSERT_TRUE(started) << started.error();
      child = std::move(*started);
    }).join();
    ASSERT_TRUE(child);
    auto status = child->wait_for(kind == Kind::supervised ? 10s : 500ms, 10ms);
    ASSERT_TRUE(status);
    if (kind == Kind::supervised) {
      ASSERT_TRUE(*status) << "the supervised child outlived its starter";
      EXPECT_EQ(**status, (process::ExitStatus{-1, SIGKILL}));
    } else {
      EXPECT_FALSE(*status) << "a plain child ended with its starter";
    }
  }
}

struct ExitCase {
  std::string script;
  int code;
};

TEST(Child, ExitStatusIsTheCodeOrMinusOneForASignal) {
  for (auto& [script, code] : std::vector<ExitCase>{
           {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", -1}, {"kill -TERM $$", -1}}) {
    auto child = process::spawn({"/bin/sh", {"-c", script}, {}, std::nullopt, Stdio::null, Stdio::null, Stdio::null});
    ASSERT_TRUE(child);
    auto status = child->wait_for(10s, 10ms);
    ASSERT_TRUE(status && *status) << script;
    EXPECT_EQ((*status)->code, code) << script;
  }
}

TEST(Child, ExitSeenWithoutReapingKeepsThePidReservedAndKillAfterReapFails) {
  auto child = process::spawn({"/bin/true", {}, {}, std::nullopt, Stdio::null, Stdio::null, Stdio::null});
  ASSERT_TRUE(child);
  ASSERT_TRUE(sidecar_test::wait_until([&] { return child->has_exited().value_or(false); }));
  // Not reaped yet: the zombie still holds the pid.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(child->pid())));
  EXPECT_EQ(child->try_wait()->value().code, 0);
  // After the reap the pidfd refuses: a reused pid can never be hit.
  EXPECT_FALSE(child->kill());
  EXPECT_FALSE(process::signal_pid(child->pid(), 0));
}

TEST(Child, KillThroughPidfdEndsARunningChild) {
  auto child = process::spawn({"/bin/sleep", {"30"}, {}, std::nullopt, Stdio::null, Stdio::null, Stdio::null});
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->try_wait()->has_value());
  ASSERT_TRUE(child->kill());
  auto status = child->wait_for(10s, 10ms);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, -1);
}

bool reaped(int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// An owner that gives up on its child (a timed-out wait, a restart) must not leave it running or a
// zombie: the child is killed through its pidfd and reaped in the background.
TEST(Child, DroppedUnreapedIsKilledAndReaped) {
  int dropped = 0, replaced = 0;
  {
    auto child = process::spawn({"/bin/sleep", {"30"}, {}, std::nullopt, Stdio::null, Stdio::null, Stdio::null});
    ASSERT_TRUE(child);
    dropped = child->pid();
    auto other = process::spawn({"/bin/sleep", {"30"}, {}, std::nullopt, Stdio::null, Stdio::null, Stdio::null});
    ASSERT_TRUE(other);
    replaced = other->pid();
    *other = std::move(*child);  // the child that held `other` is given up on here
    EXPECT_EQ(other->pid(), dropped);
    EXPECT_EQ(child->pid(), -1);  // a moved-from child owns nothing and signals nothing
  }
  EXPECT_TRUE(sidecar_test::wait_until([&] { return reaped(dropped) && reaped(replaced); }, 5s));
}

TEST(Child, ReapWhenDoneLetsItFinishThenReapsIt) {
  test_support::TempDir dir;
  auto child = process::spawn({"/bin/sh",
                               {"-c", "sleep 0.3; echo done > " + (dir / "finished").string()},
                               {},
                               std::nullopt,
                               Stdio::null,
                               Stdio::null,
                               Stdio::null});
  ASSERT_TRUE(child);
  int pid = child->pid();
  process::reap_when_done(std::move(*child));
  EXPECT_TRUE(sidecar_test::wait_until([&] { return reaped(pid); }, 5s));
  EXPECT_TRUE(std::filesystem::exists(dir / "finished")) << "it was killed instead of left to finish";
}

TEST(RunCapture, CollectsOutputAndStatus) {
  auto r = process::run_capture("/bin/sh", {"-c", "echo hi; exit 4"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "hi\n");
  EXPECT_EQ(r->status.code, 4);
}

TEST(RunCaptureFor, EndsInTimeOrKillsTheChildAtTheLimit) {
  auto quick = process::run_capture_for("/bin/sh", {"-c", "echo hi; echo oops >&2; exit 3"}, 10s);
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(quick->out, "hi\n");
  EXPECT_EQ(quick->status.code, 3);

  // A child that closes its output but keeps running is still bounded.
  for (auto script : {"exec sleep 30", "exec >&-; exec sleep 30"}) {
    auto started = std::chrono::steady_clock::now();
    auto slow = process::run_capture_for("/bin/sh", {"-c", script}, 300ms);
    ASSERT_FALSE(slow) << script;
    EXPECT_EQ(slow.error(), "timed out after 300 ms") << script;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << script;
  }

  auto missing = process::run_capture_for("/nonexistent/tool", {}, 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
