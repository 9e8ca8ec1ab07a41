// The stand-in engine's display socket, driven by a Bun client as the HUD would drive it.
#include <gtest/gtest.h>

#include "sidecar_test/stub_engine.hpp"

namespace {

using namespace std::chrono_literals;

// Runs a Bun check script of tests/e2e against the stand-in: the JSON line it printed, or a text
// saying how it failed.
nlohmann::json run_check(const char* script, const sidecar_test::StubEngine& engine) {
  auto run = process::run_capture(
      (sidecar_test::stub_bundle() / "bun").string(),
      {(sidecar_test::source_dir() / "tests/e2e" / script).string(), std::to_string(engine.port()), engine.token()});
  if (!run) return run.error();
  auto seen = nlohmann::json::parse(run->out, nullptr, false);
  if (run->status.code != 0 || !seen.is_object())
    return "exit status " + std::to_string(run->status.code) + ": " + run->out;
  return seen;
}

// The display role as the HUD meets it: the stand-in says hello first, answers as scripted, pushes
// frames byte for byte (malformed ones included) and records what the page sent, binary included.
TEST(StubEngine, DisplaySocketSaysHelloFirstAndSpeaksAsScripted) {
  sidecar_test::StubEngine engine("display-token");
  ASSERT_TRUE(engine.ok());
  auto seen = run_check("stub_display_check.ts", engine);
  ASSERT_TRUE(seen.is_object()) << seen;
  EXPECT_EQ(seen["first"],
            nlohmann::json::parse(
                R"(["{\"type\":\"hello\",\"server_version\":\"0.1.0\",\"proto\":1,\"role\":\"display\"}"])"));
  EXPECT_EQ(seen["replies"],
            nlohmann::json::parse(R"(["{\"type\":\"ctrl_ack\",\"ok\":true,\"ctrl\":\"mode\"}", "not json {"])"));
  EXPECT_EQ(
      seen["pushed"],
      nlohmann::json::parse(R"(["{\"type\":\"ai_delta\",\"text\":\"hi\"}", "{broken", "42", "", "{\"type\":\"x\"}"])"));
  EXPECT_EQ(seen["scripted_hello"], R"({"type":"hello","proto":2})");
  EXPECT_EQ(seen["closed"], 1012);
  EXPECT_EQ(seen["wrong_token"], "refused");
  EXPECT_EQ(seen["received"],
            nlohmann::json::parse(R"([{"text":"{\"type\":\"mode\",\"value\":\"kb\"}"},{"binary":3}])"));
  EXPECT_EQ(seen["pushed_at"], 5);
}

// Under `make run` the stand-in is started without the test flag: the routes that hand out its
// state (the stored device token among it) or make it say things do not exist, even for a caller
// holding the per-run token; the engine's own routes still answer.
TEST(StubEngine, TestRoutesExistOnlyWhenStartedForTests) {
  struct Case {
    sidecar_test::TestRoutes routes;
    long want;
  };
  for (auto [routes, want] : {Case{sidecar_test::TestRoutes::on, 200}, Case{sidecar_test::TestRoutes::off, 404}}) {
    sidecar_test::StubEngine engine("routes-token", 0, routes);
    ASSERT_TRUE(engine.ok());
    auto send = [&](const char* method, const std::string& path, std::optional<std::string> body) {
      auto r = (*http::client())->send({method, engine.url(path), std::move(body), "application/json", 5s});
      return r ? r->status : -1L;
    };
    EXPECT_EQ(send("POST", "/api/token", R"({"device_token":"device-secret"})"), 200);
    EXPECT_EQ(send("GET", "/test/state", std::nullopt), want);
    EXPECT_EQ(send("POST", "/test/push", R"({"role":"display","message":{"type":"x"}})"), want);
    EXPECT_EQ(send("POST", "/test/script", "{}"), want);
  }
}

// Local-run mode, fed made-up daemon frames: speech on the system-audio channel followed by a pause
// is one turn, whose transcript line states its length and level and whose canned answer streams
// through ai_start, ai_delta and ai_done; what is not speech on that channel is no turn.
TEST(StubEngine, LocalRunAnswersSpeechEnergyFollowedByAPause) {
  sidecar_test::StubEngine engine("local-token", 0, sidecar_test::TestRoutes::on, {{"STUB_LOCAL_RUN", "1"}});
  ASSERT_TRUE(engine.ok());
  auto seen = run_check("stub_local_run_check.ts", engine);
  ASSERT_TRUE(seen.is_object()) << seen;

  // Each scenario ends with the same half second at -30 dBFS, which shows the scenario is over.
  const std::string sentinel = "Heard 0.50 s of speech at -30 dBFS.";
  struct Case {
    const char* scenario;
    std::vector<std::string> heard;
  };
  for (const auto& [scenario, heard] : std::vector<Case>{
           {"speech then a pause", {"Heard 1.00 s of speech at -20 dBFS."}},
           {"words with short gaps", {"Heard 1.10 s of speech at -22 dBFS."}},
           {"speech on the microphone only", {}},
           {"a click", {}},
           {"a hum below the speech level", {}},
           {"stopped mid-sentence", {"Heard 0.80 s of speech at -20 dBFS."}},
       }) {
    auto want = nlohmann::json(heard);
    want.push_back(sentinel);
    EXPECT_EQ(seen["transcripts"][scenario], want) << scenario;
  }

  // The first turn as the page and the daemon get it.
  auto& stream = seen["stream"];
  ASSERT_GE(stream.size(), 4u) << stream;
  EXPECT_EQ(
      stream[0],
      nlohmann::json::parse(
          R"({"type":"transcript","isFinal":true,"segments":[{"speaker":1,"text":"Heard 1.00 s of speech at -20 dBFS."}]})"));
  EXPECT_EQ(stream[1],
            nlohmann::json::parse(R"({"type":"ai_start","prompt":"Heard 1.00 s of speech at -20 dBFS.","turnId":1})"));
  std::string answer;
  std::size_t i = 2;
  for (; i < stream.size() && stream[i]["type"] == "ai_delta"; ++i) answer += stream[i]["text"].get<std::string>();
  EXPECT_GT(i, 3u) << "the answer comes in several deltas";
  EXPECT_TRUE(answer.starts_with("This is the local stand-in engine")) << answer;
  ASSERT_LT(i, stream.size());
  EXPECT_EQ(stream[i]["type"], "ai_done");
  EXPECT_EQ(stream[i]["engine"], "local-stand-in");
  EXPECT_EQ(
      seen["daemon_heard"][0],
      nlohmann::json::parse(R"({"type":"transcript","isFinal":true,"text":"Heard 1.00 s of speech at -20 dBFS."})"));

  // The turn's times, in order: the end of the speech, its detection a pause later, the first
  // delta, the end of the answer, and the page's paint acknowledgement.
  auto turn = seen["turns"][0];
  EXPECT_EQ(turn["length_ms"], 1000);
  EXPECT_EQ(turn["level_dbfs"], -20);
  EXPECT_LE(turn["detected_at"].get<double>(), turn["first_delta_at"].get<double>());
  EXPECT_LE(turn["first_delta_at"].get<double>(), turn["done_at"].get<double>());
  EXPECT_LE(turn["done_at"].get<double>(), turn["paint_ack_at"].get<double>());
  EXPECT_TRUE(seen["turns"][1]["paint_ack_at"].is_null()) << "only the acknowledged turn has a paint time";
}

}  // namespace
