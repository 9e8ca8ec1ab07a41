/*
 * Spawns real shell and system programs and checks what comes back through pipes, exit codes,
 * error texts and /proc. The tests follow a child through its life: it is started from a
 * SpawnSpec, its output is read, its exit is noticed, and then it is reaped, killed or dropped. An
 * exited child keeps its /proc entry until it is reaped, so several tests use that entry to tell a
 * zombie from a collected process. The expectations rely on Linux signal masks and pidfd
 * behaviour.
 */
#include "process/child.hpp"

#include <csignal>
#include <gtest/gtest.h>

#include "sidecar_test/support.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using process::Stdio;

// The overlay is applied on top of the inherited environment. With stdin and stderr on null, the
// returned text is the script's stdout alone.
std::string run_sh(const std::string& script, process::EnvList overlay = {}) {
  process::SpawnSpec spec{"/bin/sh", {"-c", script}, std::move(overlay), std::nullopt, Stdio::null, Stdio::pipe,
                          Stdio::null};
  auto child = process::spawn(spec);
  EXPECT_TRUE(child) << child.error();
  // Reading runs to end of file before the wait. In the opposite order a script that fills the
  // pipe would block on its write while this side waits for its exit.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(child->stdout_pipe->get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE(child->wait());
  return out;
}

TEST(OverlayEnvironment, LaterEntriesReplaceInPlaceAndNewOnesAppend) {
  // B is overwritten twice where it stands, first to x and then to y, while C has no earlier entry
  // and goes to the end.
  auto env = process::overlay_environment({{"A", "1"}, {"B", "2"}}, {{"B", "x"}, {"C", "3"}, {"B", "y"}});
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=y", "C=3"}));
}

TEST(Spawn, ChildSeesOverlayWithoutTheParentChangingItsOwnEnvironment) {
  sidecar_test::ScopedEnv keep("SONAVOX_PROC_TEST", "parent");
  // EXTRA exists in the overlay alone, while the other name is also set in the parent, so the
  // output shows both an added and a replaced variable.
  auto out = run_sh("printf %s \"$SONAVOX_PROC_TEST/$EXTRA\"", {{"SONAVOX_PROC_TEST", "child"}, {"EXTRA", "e"}});
  EXPECT_EQ(out, "child/e");
  EXPECT_STREQ(std::getenv("SONAVOX_PROC_TEST"), "parent");
}

TEST(Spawn, ChildGetsDefaultSignalsAndOnlyItsThreeStreams) {
  // The app ignores SIGPIPE; a child that inherited that would spin on broken pipes.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  auto leaked = process::make_pipe();  // close-on-exec: must not reach the child
  ASSERT_TRUE(leaked);
  // The first output line is the hexadecimal mask of ignored signals, and the remainder is the
  // descriptor list joined by spaces.
  auto out = run_sh("grep SigIgn /proc/self/status | cut -f2; ls /proc/self/fd | tr '\\n' ' '");
  // The old handler goes back before any check, so a failing expectation cannot leave SIGPIPE
  // ignored for later tests.
  std::signal(SIGPIPE, old);
  auto ignored = std::stoull(out.substr(0, out.find('\n')), nullptr, 16);
  // Signal n sits at bit n - 1 of the mask. SIGPIPE is 13 on Linux, so bit 12 (0x1000) must be
  // clear.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out;
  // sh, then ls: 0 1 2 and the directory ls itself has open.
  EXPECT_EQ(out.substr(out.find('\n') + 1), "0 1 2 3 ") << out;
}

TEST(Spawn, MissingProgramAndBadFolderFailWithTheSystemText) {
  // The failed start has to come back from spawn itself, not later as the exit code of a child.
  auto missing = process::spawn({"/nonexistent/program", {}, {}, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto bad_cwd = process::spawn({"/bin/true", {}, {}, std::filesystem::path("/nonexistent/dir")});
  ASSERT_FALSE(bad_cwd);
}

TEST(Spawn, WorkingFolderAndSearchPath) {
  test_support::TempDir dir;
  // A name without a slash makes spawn look along the search path.
  process::SpawnSpec spec{"pwd", {}, {}, dir.path(), Stdio::null, Stdio::pipe, Stdio::null};
  auto child = process::spawn(spec);
  ASSERT_TRUE(child) << child.error();
  // Zero filling terminates the text, because read adds no null byte of its own.
  char buf[512] = {};
  ASSERT_GT(::read(child->stdout_pipe->get(), buf, sizeof buf), 0);
  // The temporary folder may be reached through a link, so the expected path is resolved before it
  // is compared with what pwd prints.
  EXPECT_EQ(std::string(buf), std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(child->wait()->code, 0);
}

struct ExitCase {
  std::string script;
  int code;
};

TEST(Child, ExitStatusIsTheCodeOrMinusOneForASignal) {
  // Normal exits give 0 to 255, so -1 cannot be confused with one of them. In the signal cases $$
  // is the shell's own pid, so the spawned process itself is what dies.
  for (auto& [script, code] : std::vector<ExitCase>{{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", -1},
                                                     {"kill -TERM $$", -1}}) {
    auto child = process::spawn({"/bin/sh", {"-c", script}, {}, std::nullopt, Stdio::null, Stdio::null, Stdio::null});
    ASSERT_TRUE(child);
    auto status = child->wait_for(10s, 10ms);
    // The outer result reports a failed wait and the inner one is empty at the time limit. Both
    // must hold before the code can be read.
    ASSERT_TRUE(status && *status) << script;
    EXPECT_EQ((*status)->code, code) << script;
  }
}

TEST(Child, ExitSeenWithoutReapingKeepsThePidReservedAndKillAfterReapFails) {
  auto child = process::spawn({"/bin/true", {}, {}, std::nullopt, Stdio::null, Stdio::null, Stdio::null});
  ASSERT_TRUE(child);
  // An error from has_exited counts as "not yet", so polling goes on until the exit is seen or the
  // wait gives up.
  ASSERT_TRUE(sidecar_test::wait_until([&] { return child->has_exited().value_or(false); }));
  // Not reaped yet: the zombie still holds the pid.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(child->pid())));
  // This call collects the exit status and so frees the pid. The /proc check has to come before
  // it.
  EXPECT_EQ(child->try_wait()->value().code, 0);
  // After the reap the pidfd refuses: a reused pid can never be hit.
  EXPECT_FALSE(child->kill());
  // Signal 0 delivers nothing and just asks whether the pid can be signalled.
  EXPECT_FALSE(process::signal_pid(child->pid(), 0));
}

TEST(Child, KillThroughPidfdEndsARunningChild) {
  auto child = process::spawn({"/bin/sleep", {"30"}, {}, std::nullopt, Stdio::null, Stdio::null, Stdio::null});
  ASSERT_TRUE(child);
  // An empty inner value means the child is still running, which is different from a failed call.
  EXPECT_FALSE(child->try_wait()->has_value());
  ASSERT_TRUE(child->kill());
  auto status = child->wait_for(10s, 10ms);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, -1);
}

// A zombie still has its /proc entry, so a missing entry proves that the process both ended and
// was collected.
bool reaped(int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// An owner that gives up on its child (a timed-out wait, a restart) must not leave it running or a
// zombie: the child is killed through its pidfd and reaped in the background.
TEST(Child, DroppedUnreapedIsKilledAndReaped) {
  // The pids are kept outside the block because the handles are gone by the time the result is
  // checked.
  int dropped = 0, replaced = 0;
  {
    auto child = process::spawn({"/bin/sleep", {"30"}, {}, std::nullopt, Stdio::null, Stdio::null, Stdio::null});
    ASSERT_TRUE(child);
    dropped = child->pid();
    // Two children cover both ways of giving one up: this one is overwritten by a move, the first
    // is dropped when its new owner leaves the block.
    auto other = process::spawn({"/bin/sleep", {"30"}, {}, std::nullopt, Stdio::null, Stdio::null, Stdio::null});
    ASSERT_TRUE(other);
    replaced = other->pid();
    *other = std::move(*child);  // the child that held `other` is given up on here
    EXPECT_EQ(other->pid(), dropped);
    EXPECT_EQ(child->pid(), -1);  // a moved-from child owns nothing and signals nothing
  }
  // The 5 s limit is far below the 30 s sleep, so children that merely ran to their end could not
  // pass.
  EXPECT_TRUE(sidecar_test::wait_until([&] { return reaped(dropped) && reaped(replaced); }, 5s));
}

TEST(Child, ReapWhenDoneLetsItFinishThenReapsIt) {
  test_support::TempDir dir;
  // The short sleep keeps the child alive at the hand-over, and the file appears only if it
  // survives past that point.
  auto child = process::spawn({"/bin/sh",
                               {"-c", "sleep 0.3; echo done > " + (dir / "finished").string()},
                               {},
                               std::nullopt,
                               Stdio::null,
                               Stdio::null,
                               Stdio::null});
  ASSERT_TRUE(child);
  // The pid must be read before the move, since a moved-from child reports -1.
  int pid = child->pid();
  process::reap_when_done(std::move(*child));
  EXPECT_TRUE(sidecar_test::wait_until([&] { return reaped(pid); }, 5s));
  EXPECT_TRUE(std::filesystem::exists(dir / "finished")) << "it was killed instead of left to finish";
}

TEST(RunCapture, CollectsOutputAndStatus) {
  // A non-zero exit is still a successful capture; the code travels in the status.
  auto r = process::run_capture("/bin/sh", {"-c", "echo hi; exit 4"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "hi\n");
  EXPECT_EQ(r->status.code, 4);
}

TEST(RunCaptureFor, EndsInTimeOrKillsTheChildAtTheLimit) {
  // The text sent to stderr must not turn up in the captured output.
  auto quick = process::run_capture_for("/bin/sh", {"-c", "echo hi; echo oops >&2; exit 3"}, 10s);
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(quick->out, "hi\n");
  EXPECT_EQ(quick->status.code, 3);

  // A child that closes its output but keeps running is still bounded.
  for (auto script : {"exec sleep 30", "exec >&-; exec sleep 30"}) {
    auto started = std::chrono::steady_clock::now();
    // Because of exec, sleep takes over the shell's process, so the kill reaches it directly. The
    // first script keeps the output pipe open; the second closes it, so end of file alone must not
    // be taken for the end of the child.
    auto slow = process::run_capture_for("/bin/sh", {"-c", script}, 300ms);
    ASSERT_FALSE(slow) << script;
    EXPECT_EQ(slow.error(), "timed out after 300 ms") << script;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << script;
  }

  // A program that cannot start is reported at once with the system's text, not as a timeout.
  auto missing = process::run_capture_for("/nonexistent/tool", {}, 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
