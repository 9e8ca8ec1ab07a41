/*
 * Pins how a command's JSON arguments are decoded into typed values and how each failure is
 * worded. required_arg is run over text, boolean and 32-bit parameters, and optional_arg over
 * absent, null and present ones. Both return a result whose error is the whole sentence, with the
 * parameter and the command in it. The expected errors are compared in full, so rewording a
 * decoding error breaks these tests.
 */
#include "dispatcher/args.hpp"

#include <gtest/gtest.h>

namespace dispatcher {
namespace {

using nlohmann::literals::operator""_json;

TEST(Args, RequiredTextDecoding) {
  struct Case {
    const char* args;
    std::optional<std::string> value;
    const char* error;
  };
  // An empty string is a value, and a null under the key is a type error rather than a missing
  // key. Arguments that are not an object, such as [1,2], report the key as missing.
  const Case cases[] = {
      {R"({"sessionId":"hud-1"})", "hud-1", nullptr},
      {R"({"sessionId":"","other":1})", "", nullptr},
      {R"({})", std::nullopt, "invalid args `sessionId` for command `persist_turn`: missing required key sessionId"},
      {R"({"session_id":"hud-1"})", std::nullopt,
       "invalid args `sessionId` for command `persist_turn`: missing required key sessionId"},
      {R"({"sessionId":null})", std::nullopt,
       "invalid args `sessionId` for command `persist_turn`: expected a string, got null"},
      {R"({"sessionId":7})", std::nullopt,
       "invalid args `sessionId` for command `persist_turn`: expected a string, got an integer"},
      {R"({"sessionId":["a"]})", std::nullopt,
       "invalid args `sessionId` for command `persist_turn`: expected a string, got an array"},
      {R"([1,2])", std::nullopt, "invalid args `sessionId` for command `persist_turn`: missing required key sessionId"},
  };
  for (const auto& c : cases) {
    auto got = required_arg<std::string>(Json::parse(c.args), "sessionId", "persist_turn");
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.args << ": " << got.error();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.has_value()) << c.args;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(Args, BooleanAndWindowIdDecoding) {
  EXPECT_EQ(required_arg<bool>(R"({"show":true})"_json, "show", "toggle_dock_icon").value(), true);
  EXPECT_EQ(required_arg<bool>(R"({"show":"true"})"_json, "show", "toggle_dock_icon").error(),
            "invalid args `show` for command `toggle_dock_icon`: expected a boolean, got a string");
  EXPECT_EQ(required_arg<bool>(R"({"show":1})"_json, "show", "toggle_dock_icon").error(),
            "invalid args `show` for command `toggle_dock_icon`: expected a boolean, got an integer");

  // 4294967295 is 2^32 - 1, the largest id that fits. One more, a negative, a fraction and a
  // quoted number must be refused rather than wrapped, truncated or converted.
  EXPECT_EQ(required_arg<std::uint32_t>(R"({"windowId":4294967295})"_json, "windowId", "capture_window_png").value(),
            4294967295u);
  for (auto bad : {R"({"windowId":4294967296})", R"({"windowId":-1})", R"({"windowId":1.5})", R"({"windowId":"12"})"})
    EXPECT_FALSE(required_arg<std::uint32_t>(Json::parse(bad), "windowId", "capture_window_png").has_value()) << bad;
}

TEST(Args, OptionalParametersAreAbsentWhenMissingOrNull) {
  EXPECT_EQ(optional_arg<std::string>(R"({})"_json, "cmd", "sidecar_control").value(), std::nullopt);
  EXPECT_EQ(optional_arg<std::string>(R"({"cmd":null})"_json, "cmd", "sidecar_control").value(), std::nullopt);
  EXPECT_EQ(optional_arg<std::string>(R"({"cmd":"start"})"_json, "cmd", "sidecar_control").value(), "start");
  EXPECT_EQ(optional_arg<std::string>(R"({"cmd":5})"_json, "cmd", "sidecar_control").error(),
            "invalid args `cmd` for command `sidecar_control`: expected a string, got an integer");
  auto payload = optional_arg<Json>(R"({"payload":{"cmd":"mute","on":true}})"_json, "payload", "sidecar_control");
  // The first operand asks whether decoding succeeded, the second whether a value was present,
  // which is why the payload is dereferenced twice below.
  ASSERT_TRUE(payload && *payload);
  EXPECT_EQ((**payload)["cmd"], "mute");
}

}  // namespace
}  // namespace dispatcher
