/*
 * Checks the texts exchanged with the engine and two small helpers. Outgoing messages are compared
 * byte for byte, so their key order is fixed. Incoming text is parsed into a transcript notice, a
 * readiness notice or nothing; malformed input gives nullopt, not an error.
 */
#include "hud_transport/messages.hpp"

#include <gtest/gtest.h>

namespace hud_transport {
namespace {

TEST(DaemonMessages, AreCompactWithSortedKeys) {
  EXPECT_EQ(hello_message(48000), R"({"encoding":"linear16","sample_rate":48000,"type":"audio.start"})");
  EXPECT_EQ(audio_mark_message(1700000000123, 1700000000125, 50),
            R"({"captured_at":1700000000123,"sent_at":1700000000125,"seq":50,"type":"audio_mark"})");
  // The extremes show that times are signed and that the sequence number keeps all its digits,
  // with no rounding through a floating-point value.
  EXPECT_EQ(audio_mark_message(0, -1, UINT64_MAX),
            R"({"captured_at":0,"sent_at":-1,"seq":18446744073709551615,"type":"audio_mark"})");
  EXPECT_EQ(audio_stop_message(), R"({"reason":"session_stopped","type":"audio.stop"})");
}

TEST(EngineMessages, OnlyTranscriptAndReadinessMeanSomething) {
  struct Case {
    std::string text;
    std::optional<EngineMessage> want;
  };
  const Case cases[] = {
      {R"({"type":"transcript","text":"hello","isFinal":true})", TranscriptNotice{true, 5}},
      {R"({"text":"hello","type":"transcript"})", TranscriptNotice{false, 5}},
      {R"({"type":"transcript","text":"\u00e9","isFinal":"yes"})", TranscriptNotice{false, 2}},
      {R"({"type":"transcript","text":42,"isFinal":false})", TranscriptNotice{false, 0}},
      {R"({"type":"transcript"}  )" "\n", TranscriptNotice{false, 0}},
      {R"({"type":"dg_ready"})", SttReady{}},
      {R"({"type":"dg_ready","extra":[1,2,3]})", SttReady{}},
      {R"({"type":"ai_delta","text":"x"})", std::nullopt},
      {R"({"type":7})", std::nullopt},
      {R"(["transcript"])", std::nullopt},
      {R"("dg_ready")", std::nullopt},
      {"not json", std::nullopt},
      {R"({"type":"dg_ready"}x)", std::nullopt},
      {R"({"type":"dg_ready"}{})", std::nullopt},
      {"", std::nullopt},
      {R"({"type":"dg_ready","deep":)" + std::string(127, '[') + std::string(127, ']') + "}", SttReady{}},
      {R"({"type":"dg_ready","deep":)" + std::string(128, '[') + std::string(128, ']') + "}", std::nullopt},
      {R"({"type":"dg_ready","s":"[[[[)" + std::string(200, '{') + R"("})", SttReady{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_engine_message(c.text), c.want) << c.text.substr(0, 80);
}

TEST(FormatDuration, UsesTheLargestFittingUnit) {
  // From 1000 ms upwards the unit is seconds and trailing zeros are dropped: 1010 gives "1.01s"
  // and 10000 gives "10s".
  const std::pair<std::uint64_t, const char*> cases[] = {
      {10000, "10s"}, {2500, "2.5s"}, {1001, "1.001s"}, {1010, "1.01s"}, {500, "500ms"}, {0, "0ms"}};
  for (auto [ms, want] : cases) EXPECT_EQ(format_duration_ms(ms), want) << ms;
}

TEST(DscpSwitch, OnlyThreeExactWordsTurnItOff) {
  // Here nullptr stands for unset, which leaves the switch on, as does an empty or unknown word.
  const std::pair<const char*, bool> cases[] = {{nullptr, true}, {"0", false}, {"no", false},  {"false", false},
                                                {"FALSE", true}, {"off", true}, {"1", true},   {"", true}};
  for (auto [value, want] : cases) EXPECT_EQ(dscp_enabled(value), want) << (value ? value : "(unset)");
}

}  // namespace
}  // namespace hud_transport
