// The stand-in engine's display socket, driven by a Bun client as the HUD would drive it.
#include <gtest/gtest.h>

#include "sidecar_test/stub_engine.hpp"

namespace {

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

}  // namespace
