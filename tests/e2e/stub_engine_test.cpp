// The stand-in engine's display socket, driven by a Bun client as the HUD would drive it.
#include <gtest/gtest.h>

#include "sidecar_test/stub_engine.hpp"

namespace {

using namespace std::chrono_literals;

TEST(StubEngine, DisplaySocketWantsHelloFirstRepliesAsScriptedAndRelaysPushes) {
  sidecar_test::StubEngine engine("display-token");
  ASSERT_TRUE(engine.ok());
  auto run = process::run_capture((sidecar_test::stub_bundle() / "bun").string(),
                                  {(sidecar_test::source_dir() / "tests/e2e/stub_display_check.ts").string(),
                                   std::to_string(engine.port()), engine.token()});
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->status.code, 0) << run->out;
  auto seen = nlohmann::json::parse(run->out, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << run->out;
  EXPECT_EQ(seen["without_hello"], nlohmann::json({{"closed", 1008}}));
  EXPECT_EQ(seen["after_hello"], nlohmann::json::parse(R"({"message":{"type":"hello_ack","engine":"stub"}})"));
  EXPECT_EQ(seen["pushed"], nlohmann::json::parse(R"({"message":{"type":"answer_delta","text":"hi"}})"));
  EXPECT_EQ(seen["wrong_token"], "refused");
  EXPECT_EQ(seen["display_hellos"], 1);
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
