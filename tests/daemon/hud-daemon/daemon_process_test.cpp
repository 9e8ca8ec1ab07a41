// The daemon program driven over its pipes, as the desktop app drives it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "hud_ipc/frame.hpp"
#include "hud_ipc/messages.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A running daemon with pipes on its three standard streams; killed and reaped if a test ends
// early.
class Daemon {
 public:
  Daemon(const char* path, std::map<std::string, std::string> env) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (!v.starts_with("SVC_")) vars.push_back(v);
    }
    env.emplace("NO_COLOR", "1");
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(path), nullptr};
    if (posix_spawn(&pid_, path, &fa, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    fcntl(stderr_, F_SETFL, O_NONBLOCK);
  }
  ~Daemon() {
    close_stdin();
    close_stdout();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stderr_);
  }

  void send(const std::string& json) { write_raw(hud_ipc::encode_frame(json)); }
  void write_raw(const std::string& bytes) { ASSERT_EQ(::write(stdin_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void close_stdin() {
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
  }
  void close_stdout() {
    if (stdout_ >= 0) ::close(std::exchange(stdout_, -1));
  }

  // The next event's JSON; "" at end of output or after `limit`.
  std::string next_event(std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto f = frames_.next();
      if (!f) return "";
      if (*f) return std::string(**f);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return "";
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
      char buf[4096];
      const auto n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return "";
      frames_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
  // Waits for the event that contains `piece`; false after `limit`.
  bool wait_for_event(std::string_view piece, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const auto e = next_event(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (e.empty()) return false;
      if (e.find(piece) != std::string::npos) return true;
    }
    return false;
  }
  // The exit status, or -1 when the process did not end within `limit` (or died by a signal).
  int wait_exit(std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  std::string stderr_text() {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(stderr_, buf, sizeof buf)) > 0) err_.append(buf, static_cast<std::size_t>(n));
    return err_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  hud_ipc::FrameReader frames_;
  std::string err_;
};

const std::map<std::string, std::string> kUrl = {{"SVC_ZARN_WS_URL", "ws://127.0.0.1:9/"}};

TEST(DaemonProcess, AnnouncesItselfAndAnswersCommandsInOrder) {
  Daemon d(SONAVOXD_FAKE_LAYERS, {});
  EXPECT_EQ(d.next_event(), R"({"type":"ready","version":"0.1.0"})");
  EXPECT_EQ(d.next_event(), R"({"type":"sidecar_state","state":"idle"})");
  d.send(R"({"cmd":"ping"})");
  d.send(R"({"cmd":"nope"})");  // skipped with a warning
  d.send(R"({"cmd":"gaze_on"})");
  d.send(R"({"cmd":"gaze_on"})");
  d.send(R"({"cmd":"gaze_off"})");
  d.send(R"({"cmd":"start"})");  // no engine URL in this environment
  EXPECT_EQ(d.next_event(), R"({"type":"pong"})");
  EXPECT_EQ(d.next_event(), R"({"type":"gaze_toggle","enabled":true,"changed":true})");
  EXPECT_EQ(d.next_event(), R"({"type":"gaze_toggle","enabled":true,"changed":false})");
  EXPECT_EQ(d.next_event(), R"({"type":"gaze_toggle","enabled":false,"changed":true})");
  EXPECT_EQ(d.next_event(),
            R"j({"type":"error","component":"audio","message":"start failed: SVC_ZARN_WS_URL is required (no localhost fallback in release)"})j");
  EXPECT_EQ(d.next_event(), R"({"type":"sidecar_state","state":"idle"})");
  d.close_stdin();
  EXPECT_EQ(d.next_event(), R"({"type":"shutdown"})");
  EXPECT_EQ(d.wait_exit(), 0);
  const auto log = d.stderr_text();
  EXPECT_NE(log.find(" INFO sonavoxd: service booting version=\"0.1.0\""), std::string::npos) << log;
  EXPECT_NE(log.find(" WARN hud_ipc::stdio: bad Command JSON; skipping frame"), std::string::npos) << log;
}

TEST(DaemonProcess, EndOfInputMidSessionStopsCaptureAndShutsDown) {
  Daemon d(SONAVOXD_FAKE_LAYERS, kUrl);
  d.send(R"({"cmd":"start"})");
  ASSERT_TRUE(d.wait_for_event(R"("state":"started")"));
  // Let frames flow for a moment, then the parent goes away.
  std::this_thread::sleep_for(100ms);
  d.close_stdin();
  std::vector<std::string> rest;
  for (auto e = d.next_event(); !e.empty(); e = d.next_event()) rest.push_back(e);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), R"({"type":"shutdown"})");
  for (const auto& e : rest) EXPECT_NE(e, R"({"type":"sidecar_state","state":"idle"})");
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_NE(d.stderr_text().find("stdin EOF — parent gone, shutting down"), std::string::npos);
}

TEST(DaemonProcess, AnOversizedFrameEndsTheDaemonLikeAReadError) {
  Daemon d(SONAVOXD_FAKE_LAYERS, {});
  d.write_raw(std::string("\x01\x00\x10\x00", 4));  // 1,048,577, no body
  EXPECT_TRUE(d.wait_for_event(R"({"type":"shutdown"})"));
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_NE(d.stderr_text().find("ERROR sonavoxd: stdin read error; shutting down e=Custom { kind: InvalidData, error: \"oversized frame: 1048577 bytes\" }"),
            std::string::npos)
      << d.stderr_text();
}

TEST(DaemonProcess, KeepsServingCommandsAfterItsOutputIsClosed) {
  Daemon d(SONAVOXD_FAKE_LAYERS, kUrl);
  ASSERT_TRUE(d.wait_for_event("sidecar_state"));
  d.close_stdout();
  for (int i = 0; i < 3; ++i) d.send(R"({"cmd":"ping"})");
  d.send(R"({"cmd":"start"})");
  d.send(R"({"cmd":"stop"})");
  d.close_stdin();
  EXPECT_EQ(d.wait_exit(), 0);
  const auto log = d.stderr_text();
  std::size_t failures = 0;
  for (auto at = log.find("stdout write failed"); at != std::string::npos; at = log.find("stdout write failed", at + 1)) ++failures;
  EXPECT_EQ(failures, 1u) << log;
  EXPECT_NE(log.find("session stopped"), std::string::npos) << log;
}

TEST(DaemonProcess, ThePlatformBuildStartsIdleAndEndsOnEndOfInput) {
  Daemon d(SONAVOXD_PATH, {});
  EXPECT_EQ(d.next_event(), R"({"type":"ready","version":"0.1.0"})");
  EXPECT_EQ(d.next_event(), R"({"type":"sidecar_state","state":"idle"})");
  d.close_stdin();
  EXPECT_EQ(d.next_event(), R"({"type":"shutdown"})");
  EXPECT_EQ(d.wait_exit(), 0);
}

}  // namespace
