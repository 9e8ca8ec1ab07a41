/*
 * Checks two parts of logging: which lines a filter text lets through, and how a line that passes
 * is written. The filter and colour choices take their environment text as an argument, with
 * nullptr for unset, so no test has to change the environment. Lines are built from a fixed time,
 * which lets the whole text be compared.
 */
#include "hud_log/log.hpp"

#include <gtest/gtest.h>

namespace {

using hud_log::Level;

TEST(LogFilter, SvcLogTable) {
  struct Case {
    const char* svc_log;  // nullptr: unset
    Level level;
    const char* target;
    bool enabled;
  };
  // Directives are separated by commas: a bare level is the default, and target=level overrides it
  // for that target and its "::" children. Unset, empty and unreadable texts all act as "info".
  // The "WARN" row shows that case does not matter, since info would be enabled had the word been
  // rejected.
  const Case cases[] = {
      {nullptr, Level::info, "sonavoxd", true},
      {nullptr, Level::warn, "hud_transport", true},
      {nullptr, Level::debug, "hud_transport", false},  // e.g. "ws pong"
      {"debug", Level::debug, "hud_audio::mixer", true},
      {"debug", Level::trace, "hud_audio::mixer", false},
      {"hud_transport=debug,info", Level::debug, "hud_transport", true},
      {"hud_transport=debug,info", Level::debug, "sonavoxd", false},
      {"hud_audio=warn,debug", Level::info, "hud_audio::mic", false},  // a parent target covers its children
      {"hud_audio=warn,debug", Level::debug, "hud_audio_x", true},     // but not a longer name
      {"hud_audio=warn,hud_audio::mic=trace", Level::trace, "hud_audio::mic", true},  // the longest match wins
      {"debug,hud_transport=bogus", Level::debug, "sonavoxd", false},  // one bad directive: all "info"
      {"debug,hud_transport=bogus", Level::info, "sonavoxd", true},
      {"[{oops", Level::info, "sonavoxd", true},
      {"off", Level::error, "sonavoxd", false},
      {"WARN", Level::info, "sonavoxd", false},
      {"", Level::info, "sonavoxd", true},
      {"deb\xff", Level::info, "sonavoxd", true},  // not UTF-8
  };
  for (const auto& c : cases) {
    const auto f = hud_log::filter_from_env(c.svc_log);
    // The unset row needs its own word here, as a null pointer must not be streamed as text.
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
        << (c.svc_log ? c.svc_log : "<unset>") << " " << hud_log::level_word(c.level) << " " << c.target;
  }
}

TEST(LogLine, HasLevelInCapitalsTargetMessageAndFieldsWithoutColourWhenAsked) {
  // 1,700,000,000 seconds after the epoch is 22:13:20 UTC on 14 November 2023, and the remaining
  // 123,456 microseconds become the fraction. Text fields are quoted with inner quotes escaped;
  // numbers and booleans stay bare.
  const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'456));
  const auto line = hud_log::format_line(at, Level::warn, "hud_audio::mic", "mic stream error",
                                         {{"err", "gone \"now\""}, {"channels", 2}, {"downmix", true}},
                                         hud_log::Color::off);
  EXPECT_EQ(line, "2023-11-14T22:13:20.123456Z  WARN hud_audio::mic: mic stream error err=\"gone \\\"now\\\"\" channels=2 downmix=true\n");

  const auto coloured = hud_log::format_line(at, Level::error, "sonavoxd", "x", {}, hud_log::Color::on);
  // \x1b is the escape character that begins a terminal colour sequence. Only its presence is
  // checked, so the colours themselves can change.
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("ERROR"), std::string::npos);
}

// An empty value counts as unset and leaves colour on.
TEST(LogLine, NoColorOnlyWhenSetAndNonEmpty) {
  EXPECT_EQ(hud_log::color_from_env("1"), hud_log::Color::off);
  EXPECT_EQ(hud_log::color_from_env(""), hud_log::Color::on);
  EXPECT_EQ(hud_log::color_from_env(nullptr), hud_log::Color::on);
}

TEST(LogLine, FloatFieldsKeepAFraction) {
  const auto at = std::chrono::system_clock::time_point{};
  // 2.0 keeps its ".0", which tells a float field from an integer such as channels=2 above.
  const auto line = hud_log::format_line(at, Level::info, "t", "m", {{"d", 2.0}, {"e", 0.25}}, hud_log::Color::off);
  EXPECT_NE(line.find("d=2.0 e=0.25"), std::string::npos) << line;
}

}  // namespace
