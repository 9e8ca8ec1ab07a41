// The system check end to end: the real Sonavox under the private desktop, signed in at the
// back-end stand-in, with the real gnome-keyring, PulseAudio's default microphone and its default
// sink's monitor, and the Bun stand-in engine. The page's own boot check passes; a language-model
// outage at the stand-in then blocks Start with its fix shown (a screenshot of it is kept beside
// the test for a person to look at), and Retry clears it once the upstream is back. The app's log
// carries one line per item.
#include <algorithm>

#include <gtest/gtest.h>

#include "signed_in.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SyscheckE2e, TheRealPagesCheckPassesThenShowsAnOutageAndItsRetry) {
  if (!fs::exists(e2e::sonavox_exe()) || !std::getenv("DISPLAY") || !std::getenv("SONAVOX_PULSE_PID"))
    GTEST_SKIP() << "needs the Sonavox program, a display and PulseAudio";
  e2e::SignedInBackEnd backend;
  ASSERT_TRUE(backend.ok());
  auto inspector = sidecar_test::free_port();
  e2e::AppUnderTest under_test(
      backend.env({{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(inspector)}}), backend.prepare());
  ASSERT_EQ(under_test.error(), "");
  auto [engine, daemon] = under_test.wait_for_children();
  ASSERT_TRUE(engine) << "the engine stand-in did not start";

  auto shot = sidecar_test::build_dir() / "tests/e2e/syscheck-blocked.png";
  fs::remove(shot);
  auto check = process::run_capture("node", {(sidecar_test::source_dir() / "tests/e2e/syscheck_check.mjs").string(),
                                             std::to_string(inspector), backend.stub().base(), shot.string()});
  ASSERT_TRUE(check) << check.error();
  auto hud_log = under_test.root() / "home/.local/share/com.sonavox.app/logs/hud.log";
  ASSERT_EQ(check->status.code, 0) << check->out << "\n--- hud.log ---\n" << read_text(hud_log);
  auto shown = json::parse(check->out, nullptr, false);
  ASSERT_TRUE(shown.is_object()) << check->out;

  EXPECT_EQ(shown["boot"], json::parse(R"([["syscheck","auth=ok",""],["syscheck","mic_tcc=ok",""],
    ["syscheck","screen_tcc=ok","X11 asks no screen-recording permission: every program on this display may read the screen"],
    ["syscheck","sys_audio=ok",""],["syscheck","api_health=ok",""],
    ["syscheck","bun_sidecar=ok",""],["syscheck","gemini=ok",""],["syscheck","assemblyai=ok",""],
    ["syscheck","speechmatics=ok",""],["syscheck","deepgram=ok",""]])"));
  EXPECT_EQ(shown["afterBoot"]["start"], json::parse(R"j([false,"Start / Stop the capture session (S)"])j"));
  EXPECT_EQ(shown["afterBoot"]["state"], "ok");

  EXPECT_EQ(shown["failed"], json::parse(R"({"shown":true,"state":"fail","heading":"Can't start yet","phase":"",
    "error":["LLM (Gemini) reachable","Answer service is unreachable right now — this is upstream, not your setup.",null],
    "start":[true,"Blocked: LLM (Gemini) reachable"],"passed":false})"));
  auto failed = shown["failedResults"];
  EXPECT_NE(
      std::find(
          failed.begin(), failed.end(),
          json::parse(
              R"(["error","gemini=fail","Answer service is unreachable right now — this is upstream, not your setup."])")),
      failed.end())
      << failed;
  EXPECT_NE(
      std::find(
          failed.begin(), failed.end(),
          json::parse(R"(["syscheck","deepgram=skip","Health route not deployed yet — not treated as an outage."])")),
      failed.end())
      << failed;
  EXPECT_EQ(shown["retried"]["start"], json::parse(R"j([false,"Start / Stop the capture session (S)"])j"));
  EXPECT_EQ(shown["errors"], json::array());

  EXPECT_GT(fs::file_size(shot), 10000u) << "screenshot " << shot;
  std::cout << "[syscheck] screenshot: " << shot.string() << "\n";

  // The app's own log: the command's lines, the token nowhere.
  auto log = read_text(hud_log);
  EXPECT_NE(log.find("[syscheck] START audio_mode=\"stereo\" stereo=true"), std::string::npos) << log;
  EXPECT_NE(log.find("[syscheck]        gemini Fail "), std::string::npos) << log;
  EXPECT_NE(log.find("[syscheck] DONE 10 checks in "), std::string::npos) << log;
  EXPECT_EQ(log.find(backend.access_token()), std::string::npos) << "the access token reached the log";
}

}  // namespace
