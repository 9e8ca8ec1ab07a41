// The whole road on one machine, as `make run` takes it: the real Sonavox under the private desktop
// with a keychain that holds no session, the back-end stand-in and the stand-in browser, the real
// sonavoxd on PulseAudio and the Bun engine stand-in in its local-run mode. scripts/road.mjs signs
// in through the page, presses Start and speaks a sentence with espeak-ng into the default sink;
// the daemon carries it to the engine, whose transcript line and streamed answer reach the real
// HUD over the display socket. The test then reads the page back itself, and checks what the
// engine counted, Stop, the turn on disk and the screenshots. (The page's paint acknowledgement
// follows animation frames, which WebKit withholds from a window that other tests' windows cover:
// bench/road measures it on a desktop of its own.)
#include <csignal>
#include <iostream>
#include <regex>

#include <gtest/gtest.h>

#include "account_test/backend_stub.hpp"
#include "app_under_test.hpp"
#include "page_driver.hpp"
#include "pulse_testing/private_pulse.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kToken = "whole-road-e2e-token";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool is_png(const fs::path& file) { return read_text(file).starts_with("\x89PNG\r\n\x1a\n"); }

TEST(WholeRoad, SpokenSentenceThroughDaemonAndEngineToTheHudAndOnDisk) {
  if (!fs::exists(e2e::sonavox_exe()) || !std::getenv("DISPLAY"))
    GTEST_SKIP() << "needs the Sonavox program and a display";
  std::signal(SIGPIPE, SIG_IGN);
  // A sound server of the test's own, laid out as the desktop's: the sentence is heard by this
  // test's daemon alone, and no other test's sound reaches it.
  pulse_testing::PrivatePulse pulse;
  ASSERT_TRUE(pulse.running());
  account_test::BackendStub backend;
  ASSERT_TRUE(backend.ok());
  auto inspector = sidecar_test::free_port();
  e2e::AppUnderTest::Env env = {{"ZARN_WS_TOKEN", kToken},
                                {"PULSE_SERVER", pulse.server()},
                                {"STUB_LOCAL_RUN", "1"},
                                {sidecar_test::kStubTestRoutes, "1"},
                                {"VELMORA_PROXY_URL", backend.base()},
                                {"VELMORA_APP_URL", backend.base()},
                                {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(inspector)}};
  for (auto name : {"SVC_USE_LOOPBACK", "http_proxy", "ALL_PROXY", "BROWSER", "XDG_CURRENT_DESKTOP"})
    env.emplace_back(name, std::nullopt);
  // Nobody has signed in on this machine: the fixture's token goes, and sign-in is the real one.
  e2e::AppUnderTest under_test(env, [](const fs::path& root) {
    if (!auth::kc_delete("access_token")) return std::string("the fixture's access token could not be removed");
    return account_test::register_standin_browser(root);
  });
  ASSERT_EQ(under_test.error(), "");
  auto shots = under_test.root() / "shots";

  auto road = process::run_capture(
      "node", {(sidecar_test::source_dir() / "scripts/road.mjs").string(), "--inspector=" + std::to_string(inspector),
               "--shots=" + shots.string(), "--engine=" + std::to_string(under_test.engine_port()),
               std::string("--engine-token=") + kToken});
  ASSERT_TRUE(road) << road.error();
  auto shown = json::parse(road->out, nullptr, false);
  ASSERT_EQ(road->status.code, 0) << road->out << "\n--- browser ---\n" << read_text(under_test.root() / "browser.log");
  ASSERT_TRUE(shown.is_object()) << road->out;
  EXPECT_EQ(shown["user"], "local-test-user");
  EXPECT_EQ(shown["errors"], json::array());
  if (!shown["audioDrops"].empty())
    std::cout << "audio the busy machine could not keep up with: " << shown["audioDrops"] << "\n";
  ASSERT_EQ(shown["sentences"].size(), 1u) << shown;

  // Signed in for real: one code exchanged with the back end, the session in the keychain.
  EXPECT_EQ(backend.requests_to("POST /oauth-exchange").size(), 1u);
  EXPECT_TRUE(auth::kc_get("access_token").value_or(std::nullopt).has_value());

  // The engine counted the daemon's frames and heard one utterance of the sentence's length.
  auto sentence = shown["sentences"][0];
  auto turn = sentence["turn"];
  ASSERT_TRUE(turn.is_object()) << sentence;
  EXPECT_GE(sentence["frames"].get<int>(), 150) << "at least 3 s of 20 ms frames";
  EXPECT_GT(turn["length_ms"].get<int>(), 1500) << turn;
  EXPECT_LT(turn["length_ms"].get<int>(), 6000) << turn;
  EXPECT_GT(turn["level_dbfs"].get<int>(), -40) << turn;
  auto heard = turn["text"].get<std::string>();
  EXPECT_TRUE(std::regex_match(heard, std::regex(R"(Heard \d\.\d\d s of speech at -\d+ dBFS\.)"))) << heard;

  // What the HUD shows, read back from the page: the transcript line, the answer, Start again.
  auto attached = e2e::PageDriver::attach(inspector, 30s);
  ASSERT_TRUE(attached) << attached.error();
  auto& page = **attached;
  auto pane = page.evaluate("byId('transcriptPane').querySelector(':scope > .transcript-entry').textContent");
  ASSERT_TRUE(pane) << pane.error();
  EXPECT_NE(pane->get<std::string>().find(heard), std::string::npos) << *pane;
  auto answer = page.evaluate("byId('stream').textContent");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_NE(answer->get<std::string>().find("This is the local stand-in engine, not a real one."), std::string::npos)
      << *answer;
  auto start = page.evaluate(
      "({ state: shared.sessionState, label: byId('startBtn').querySelector('.btn-label').textContent })");
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(*start, json::parse(R"({"state":"idle","label":"Start"})"));

  // The turn is on disk: the transcript line and the answer.
  auto dir = e2e::session_dir(under_test.root(), shown["session"].get<std::string>());
  ASSERT_FALSE(dir.empty()) << "no session folder for " << shown["session"];
  auto transcript = e2e::json_lines(dir / "transcript.jsonl");
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0]["text"], heard);
  auto turns = e2e::json_lines(dir / "turns.jsonl");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_NE(turns[0].dump().find("local stand-in engine"), std::string::npos) << turns[0];

  for (auto name : {"1-signed-in-idle.png", "2-live-transcript-and-answer.png"})
    EXPECT_TRUE(is_png(shots / name)) << name;

  // Quit as a desktop asks a program to end.
  ::kill(under_test.child().pid(), SIGTERM);
  auto ended = under_test.child().wait_for(40s, 50ms);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->code, 0);
}

}  // namespace
