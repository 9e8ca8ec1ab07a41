// A capture session in the real app: the real Sonavox under Xvfb with the real sonavoxd on
// PulseAudio and the Bun stand-in engine, signed in at the back-end stand-in. Start is clicked in
// the real page once its system check passed; the page goes live on the daemon's
// acknowledgement, the stand-in counts the daemon's audio frames, Stop returns to idle, and the
// question and answer are on disk. A daemon killed mid-session brings the page back to Start, and
// the relaunched daemon runs the next one.
#include <gtest/gtest.h>
#include <iostream>

#include "signed_in.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kToken = "hud-session-e2e-token";

TEST(HudSession, StartLiveFramesStopSavedAndADaemonKilledMidSession) {
  if (!fs::exists(e2e::sonavox_exe()) || !std::getenv("DISPLAY") || !std::getenv("SONAVOX_PULSE_PID"))
    GTEST_SKIP() << "needs the Sonavox program, a display and PulseAudio";
  auto inspector = sidecar_test::free_port();
  // Start opens only after the page's system check passed for real: a session at the back-end
  // stand-in, the desktop's microphone (the app's private runtime folder keeps PulseAudio only
  // through PULSE_SERVER, which the daemon uses too) and the engine.
  e2e::SignedInBackEnd backend;
  ASSERT_TRUE(backend.ok());
  e2e::AppUnderTest under_test(
      backend.env({{"ZARN_WS_TOKEN", kToken},
                   {sidecar_test::kStubTestRoutes, "1"},
                   {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(inspector)}}),
      backend.prepare());
  ASSERT_EQ(under_test.error(), "");
  auto [engine, daemon] = under_test.wait_for_children();
  ASSERT_TRUE(engine) << "the engine stand-in did not start";
  ASSERT_TRUE(daemon) << "the daemon did not start";

  auto check = process::run_capture(
      "node", {(sidecar_test::source_dir() / "tests/e2e/hud_session_check.mjs").string(), std::to_string(inspector),
               std::to_string(under_test.engine_port()), kToken, std::to_string(daemon)});
  ASSERT_TRUE(check) << check.error();
  ASSERT_EQ(check->status.code, 0) << check->out;
  auto shown = json::parse(check->out, nullptr, false);
  ASSERT_TRUE(shown.is_object()) << check->out;

  EXPECT_EQ(shown["starting"], json::parse(R"({"state":"starting","label":"Starting…","disabled":true})"));
  EXPECT_EQ(shown["live"]["state"], "auto");
  EXPECT_EQ(shown["live"]["label"].get<std::string>().rfind("Stop · ", 0), 0u) << shown["live"];
  EXPECT_EQ(shown["stopped"], json::parse(R"({"state":"idle","label":"Start","disabled":false})"));
  EXPECT_GE(shown["audioStops"].get<int>(), 1) << "the daemon closed its audio stream on Stop";
  EXPECT_EQ(shown["afterKill"], json::parse(R"({"state":"idle","label":"Start","disabled":false})"));
  EXPECT_EQ(shown["killLog"], json::parse(R"(["warn sidecar exit code=-1","sc sidecar ready"])"));
  EXPECT_EQ(shown["sessionLog"],
            json::parse(R"(["session: idle → starting","session: starting → auto","session: auto → stopping",
    "session: stopping → idle","session: idle → starting","session: starting → auto","session: auto → idle",
    "session: idle → starting","session: starting → auto","session: auto → stopping","session: stopping → idle"])"));
  EXPECT_EQ(shown["errors"], json::array());
  if (!shown["audioDrops"].empty())
    std::cout << "audio the busy machine could not keep up with: " << shown["audioDrops"] << "\n";

  auto dir = e2e::session_dir(under_test.root(), shown["sessionId"].get<std::string>());
  ASSERT_FALSE(dir.empty()) << "no session folder for " << shown["sessionId"];
  auto transcript = e2e::json_lines(dir / "transcript.jsonl");
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0]["text"], "How do you keep a cache consistent with the database?") << transcript[0];
  auto turns = e2e::json_lines(dir / "turns.jsonl");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_NE(turns[0].dump().find("Write through the cache"), std::string::npos) << turns[0];
}

}  // namespace
