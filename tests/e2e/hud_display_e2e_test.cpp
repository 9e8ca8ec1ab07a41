// The real HUD on the engine's display socket: the real Sonavox under Xvfb launches the Bun
// stand-in as its engine; the stand-in greets the page, then pushes a transcript and a streamed
// answer, and the page read back through WebKit's own inspector shows them. A screenshot of the
// page as WebKit painted it (other tests' windows may cover the shared screen) is kept beside the
// test for a person to look at.
#include <gtest/gtest.h>

#include "signed_in.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kToken = "hud-display-e2e-token";

TEST(HudDisplay, TheRealHudShowsWhatTheEngineSaysOnTheDisplaySocket) {
  if (!fs::exists(e2e::sonavox_exe()) || !std::getenv("DISPLAY"))
    GTEST_SKIP() << "needs the Sonavox program and a display";
  auto inspector = sidecar_test::free_port();
  // signed in for real, so the page's system check passes and logs no error
  e2e::SignedInBackEnd backend;
  ASSERT_TRUE(backend.ok());
  e2e::AppUnderTest under_test(backend.env({{"ZARN_WS_TOKEN", kToken},
                                            {sidecar_test::kStubTestRoutes, "1"},
                                            {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(inspector)}}),
                               backend.prepare());
  ASSERT_EQ(under_test.error(), "");
  auto [engine, daemon] = under_test.wait_for_children();
  ASSERT_TRUE(engine) << "the engine stand-in did not start";

  auto shot = sidecar_test::build_dir() / "tests/e2e/hud-display.png";
  fs::remove(shot);
  auto check = process::run_capture(
      "node", {(sidecar_test::source_dir() / "tests/e2e/hud_display_check.mjs").string(), std::to_string(inspector),
               std::to_string(under_test.engine_port()), kToken, shot.string()});
  ASSERT_TRUE(check) << check.error();
  ASSERT_EQ(check->status.code, 0) << check->out;
  auto shown = json::parse(check->out, nullptr, false);
  ASSERT_TRUE(shown.is_object()) << check->out;

  EXPECT_GT(fs::file_size(shot), 10000u) << "screenshot " << shot;
  std::cout << "[hud-display] screenshot: " << shot.string() << "\n";

  EXPECT_EQ(shown["status"], json::parse(R"(["connected","Ready"])"));
  EXPECT_EQ(shown["pane"], json::parse(R"([["ME","Let me think about the failure cases first.",false],
    ["INT","How would you design a rate limiter for a public API?",true]])"));
  EXPECT_EQ(shown["prompt"], "❯ [INTERVIEWER] How would you design a rate limiter for a public API?");
  EXPECT_EQ(shown["headings"], json::parse(R"([["","Industry Standard"],["coach","Coach"]])"));
  ASSERT_EQ(shown["items"].size(), 4u);
  EXPECT_EQ(shown["items"][0], "Token bucket per key — refill at the allowed rate, spend one token per request.");
  EXPECT_EQ(shown["strong"], 4);
  EXPECT_EQ(shown["meta"], "1.8s");
  EXPECT_EQ(shown["active"], false);
  EXPECT_EQ(shown["received"].front(), "hello");
  EXPECT_EQ(shown["errors"], json::array());
}

}  // namespace
