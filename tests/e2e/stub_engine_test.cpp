// The stand-in engine's display socket, driven by a Bun client as the HUD would drive it.
#include <gtest/gtest.h>

#include "sidecar_test/stub_engine.hpp"

namespace {

using namespace std::chrono_literals;

// The display role as the HUD meets it: the stand-in says hello first, answers as scripted, pushes
// frames byte for byte (malformed ones included) and records what the page sent, binary included.
TEST(StubEngine, DisplaySocketSaysHelloFirstAndSpeaksAsScripted) {
  sidecar_test::StubEngine engine("display-token");
  ASSERT_TRUE(engine.ok());
  auto run = process::run_capture((sidecar_test::stub_bundle() / "bun").string(),
                                  {(sidecar_test::source_dir() / "tests/e2e/stub_display_check.ts").string(),
                                   std::to_string(engine.port()), engine.token()});
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->status.code, 0) << run->out;
  auto seen = nlohmann::json::parse(run->out, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << run->out;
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

}  // namespace
