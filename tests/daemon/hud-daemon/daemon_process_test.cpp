// The daemon program driven over its pipes, as the desktop app drives it.
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support/daemon_driver.hpp"

namespace {

using namespace std::chrono_literals;

// Starts the daemon with colour off, so that the log searches match plain text; emplace leaves a
// NO_COLOR set by the caller as it is. A failed launch throws, because the ASSERT macros cannot be
// used in a function that returns a value, and gtest reports the exception as a failure of the
// test.
std::unique_ptr<test_support::DaemonDriver> start_daemon(const char* path, std::map<std::string, std::string> env) {
  env.emplace("NO_COLOR", "1");
  auto d = test_support::DaemonDriver::start(path, {std::move(env)});
  if (!d) throw std::runtime_error(d.error());
  return std::move(*d);
}

// The variable only has to be present for a start to be accepted: the idle transport of the fake
// build waits for the stop and does not connect.
const std::map<std::string, std::string> kUrl = {{"SVC_ZARN_WS_URL", "ws://127.0.0.1:9/"}};

TEST(DaemonProcess, AnnouncesItselfAndAnswersCommandsInOrder) {
  auto d = start_daemon(SONAVOXD_FAKE_LAYERS, {});
  EXPECT_EQ(d->next_event(), R"({"type":"ready","version":"0.1.0"})");
  EXPECT_EQ(d->next_event(), R"({"type":"sidecar_state","state":"idle"})");
  // The commands are written without waiting for replies, so the order of the events below shows
  // that they are handled one by one. The second gaze_on still gets an answer, with changed set to
  // false.
  d->send(R"({"cmd":"ping"})");
  d->send(R"({"cmd":"nope"})");  // skipped with a warning
  d->send(R"({"cmd":"gaze_on"})");
  d->send(R"({"cmd":"gaze_on"})");
  d->send(R"({"cmd":"gaze_off"})");
  d->send(R"({"cmd":"start"})");  // no engine URL in this environment
  EXPECT_EQ(d->next_event(), R"({"type":"pong"})");
  EXPECT_EQ(d->next_event(), R"({"type":"gaze_toggle","enabled":true,"changed":true})");
  EXPECT_EQ(d->next_event(), R"({"type":"gaze_toggle","enabled":true,"changed":false})");
  EXPECT_EQ(d->next_event(), R"({"type":"gaze_toggle","enabled":false,"changed":true})");
  // The raw string needs the delimiter j because the message itself contains a closing parenthesis
  // followed by a quote, which would end a plain one. The failed start is followed by an idle
  // state.
  EXPECT_EQ(
      d->next_event(),
      R"j({"type":"error","component":"audio","message":"start failed: SVC_ZARN_WS_URL is required (no localhost fallback in release)"})j");
  EXPECT_EQ(d->next_event(), R"({"type":"sidecar_state","state":"idle"})");
  d->close_stdin();
  EXPECT_EQ(d->next_event(), R"({"type":"shutdown"})");
  EXPECT_EQ(d->wait_exit(), 0);
  const auto log = d->log();
  EXPECT_NE(log.find(" INFO sonavoxd: service booting version=\"0.1.0\""), std::string::npos) << log;
  EXPECT_NE(log.find(" WARN hud_ipc::stdio: bad Command JSON; skipping frame"), std::string::npos) << log;
}

TEST(DaemonProcess, EndOfInputMidSessionStopsCaptureAndShutsDown) {
  auto d = start_daemon(SONAVOXD_FAKE_LAYERS, kUrl);
  d->send(R"({"cmd":"start"})");
  ASSERT_TRUE(d->wait_for_event(R"("state":"started")"));
  // Let frames flow for a moment, then the parent goes away.
  std::this_thread::sleep_for(100ms);
  d->close_stdin();
  // Reads until the output ends, so the last entry is the last thing the daemon wrote. An idle
  // state must not appear, since shutdown ends the session without reporting it stopped.
  std::vector<std::string> rest;
  while (auto e = d->next_event()) rest.push_back(*e);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), R"({"type":"shutdown"})");
  for (const auto& e : rest) EXPECT_NE(e, R"({"type":"sidecar_state","state":"idle"})");
  EXPECT_EQ(d->wait_exit(), 0);
  EXPECT_NE(d->log().find("stdin EOF — parent gone, shutting down"), std::string::npos);
}

TEST(DaemonProcess, AnOversizedFrameEndsTheDaemonLikeAReadError) {
  auto d = start_daemon(SONAVOXD_FAKE_LAYERS, {});
  // The bytes are a little-endian length, 0x00100001, one more than 1 MiB. The size 4 is passed
  // explicitly because the literal contains zero bytes, at which a plain conversion would stop. As
  // no body follows, the refusal must come from the length alone.
  d->write_raw(std::string("\x01\x00\x10\x00", 4));  // 1,048,577, no body
  EXPECT_TRUE(d->wait_for_event(R"({"type":"shutdown"})"));
  EXPECT_EQ(d->wait_exit(), 0);
  EXPECT_NE(
      d->log().find(
          "ERROR sonavoxd: stdin read error; shutting down e=Custom { kind: InvalidData, error: \"oversized frame: 1048577 bytes\" }"),
      std::string::npos)
      << d->log();
}

TEST(DaemonProcess, KeepsServingCommandsAfterItsOutputIsClosed) {
  auto d = start_daemon(SONAVOXD_FAKE_LAYERS, kUrl);
  // Waits for the initial state first, so that the startup events are written before the pipe
  // closes and the failures come from the commands below.
  ASSERT_TRUE(d->wait_for_event("sidecar_state"));
  d->close_stdout();
  for (int i = 0; i < 3; ++i) d->send(R"({"cmd":"ping"})");
  d->send(R"({"cmd":"start"})");
  d->send(R"({"cmd":"stop"})");
  d->close_stdin();
  EXPECT_EQ(d->wait_exit(), 0);
  const auto log = d->log();
  std::size_t failures = 0;
  // Each search resumes one character past the last hit, which counts the occurrences. Several
  // replies cannot be written, yet the failure is logged once; the later "session stopped" shows
  // that commands were still carried out.
  for (auto at = log.find("stdout write failed"); at != std::string::npos; at = log.find("stdout write failed", at + 1)) ++failures;
  EXPECT_EQ(failures, 1u) << log;
  EXPECT_NE(log.find("session stopped"), std::string::npos) << log;
}

// A task that fails ends the whole process with the abort signal, after telling the app.
TEST(DaemonProcess, AFailingTransportTaskIsReportedAndAbortsTheProcess) {
  auto d = start_daemon(SONAVOXD_FAKE_LAYERS,
                        {{"SVC_ZARN_WS_URL", "ws://127.0.0.1:9/"}, {"SONAVOXD_TEST_TRANSPORT", "throwing_events"}});
  d->send(R"({"cmd":"start"})");
  EXPECT_TRUE(d->wait_for_event(
      R"({"type":"error","component":"zarn_ws","message":"transport task failed: injected transport failure"})"));
  // Death by a signal is reported as 128 plus its number, so SIGABRT (6) gives 134. No shutdown
  // event may follow, as the process does not end in the orderly way.
  EXPECT_EQ(d->wait_exit(), 128 + SIGABRT);
  while (auto e = d->next_event(1s)) EXPECT_NE(*e, R"({"type":"shutdown"})");
  const auto log = d->log();
  EXPECT_NE(log.find(R"(ERROR sonavoxd: task failed task="transport" thread=")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(session.cpp:)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(error="injected transport failure")"), std::string::npos) << log;
}

// Runs the build with the real platform layers instead of the fake ones. No start is sent, so the
// test opens no capture and needs neither a device nor a permission.
TEST(DaemonProcess, ThePlatformBuildStartsIdleAndEndsOnEndOfInput) {
  auto d = start_daemon(SONAVOXD_PATH, {});
  EXPECT_EQ(d->next_event(), R"({"type":"ready","version":"0.1.0"})");
  EXPECT_EQ(d->next_event(), R"({"type":"sidecar_state","state":"idle"})");
  d->close_stdin();
  EXPECT_EQ(d->next_event(), R"({"type":"shutdown"})");
  EXPECT_EQ(d->wait_exit(), 0);
}

}  // namespace
