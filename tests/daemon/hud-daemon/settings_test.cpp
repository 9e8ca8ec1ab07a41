/*
 * Checks how environment text becomes daemon settings: numbers, switches, wait times and the
 * checks made before a session starts. Apart from the last test, which uses the real process
 * environment, each test puts its variables in a map, wraps it with env_of and hands the lookup to
 * the reader under test. Text that does not parse as a number quietly becomes the default, while a
 * number that parses but is out of range is kept and left for validate_audio to refuse.
 */
#include "hud_daemon/settings.hpp"

#include <gtest/gtest.h>

#include <map>

#include "quern_core/signals.hpp"

namespace {

using namespace hud_daemon;

// The map is moved into the closure, so the lookup owns its strings and can outlive the braces it
// was built from. std::less<> lets find() take the string_view without building a std::string. A
// missing name gives nullopt but a variable set to "" gives an empty string, a difference the
// tests below depend on.
EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Settings, NumberParsingTable) {
  struct Case {
    const char* text;
    std::uint32_t want;
  };
  // The fallback 7 is the wanted value of no row that parses, so a 7 here means the text was
  // refused. One leading plus and leading zeros are accepted; spaces, units, hex, fractions and a
  // minus are not. 4294967295 is the largest 32-bit value, and one more falls back to 7 instead of
  // wrapping to 0 or being clamped.
  const Case cases[] = {
      {"+20", 20}, {"0020", 20},     {"20ms", 7},  {" 20", 7},         {"0x14", 7},  {"-20", 7}, {"+", 7}, {"-", 7},
      {"", 7},     {"++20", 7},      {"2.0", 7},   {"4294967295", 4294967295u}, {"4294967296", 7}, {"0", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(env_u32_or(env_of({{"N", c.text}}), "N", 7), c.want) << '"' << c.text << '"';
  EXPECT_EQ(env_u32_or(env_of({}), "N", 7), 7u);
  EXPECT_EQ(env_u64_or(env_of({{"N", "18446744073709551615"}}), "N", 7), 18446744073709551615ull);
  // This is 2^64, one more than fits: the 64-bit reader also falls back instead of clamping.
  EXPECT_EQ(env_u64_or(env_of({{"N", "18446744073709551616"}}), "N", 7), 7u);
}

// The two switches lean opposite ways: gaze is off unless the text is one of three words, DSCP is
// on unless it is one of three others. Case counts, so "True" does not turn gaze on and "FALSE"
// does not turn DSCP off.
TEST(Settings, FlagsCompareExactText) {
  for (const char* on : {"1", "yes", "true"}) EXPECT_TRUE(gaze_enabled(env_of({{"SVC_GAZE_ENABLED", on}}))) << on;
  for (const char* off : {"True", "on", "2", ""}) EXPECT_FALSE(gaze_enabled(env_of({{"SVC_GAZE_ENABLED", off}}))) << off;
  EXPECT_FALSE(gaze_enabled(env_of({})));
  for (const char* off : {"0", "no", "false"}) EXPECT_FALSE(dscp_enabled(env_of({{"SVC_DSCP_ENABLED", off}}))) << off;
  for (const char* on : {"off", "FALSE", ""}) EXPECT_TRUE(dscp_enabled(env_of({{"SVC_DSCP_ENABLED", on}}))) << on;
}

// A heartbeat that never waits would flood audio_metrics, a close time-out that wrapped negative
// would not wait at all: huge values are clamped to the longest wait instead.
TEST(Settings, HeartbeatAndCloseTimeoutAreClampedWaits) {
  using std::chrono::milliseconds;
  const milliseconds longest(quern::kLongestWaitMs);
  struct Case {
    const char* value;
    milliseconds heartbeat, close;
  };
  // Zero is where the two readers differ: the heartbeat goes back to its default of 5000 ms, while
  // the close time-out stays at 0. From 2^63 upwards the value no longer fits a signed 64-bit
  // count.
  const Case cases[] = {
      {"0", milliseconds(5000), milliseconds(0)},       {"1", milliseconds(1), milliseconds(1)},
      {"1000", milliseconds(1000), milliseconds(1000)}, {"9223372036854775808", longest, longest},  // 2^63
      {"18446744073709551615", longest, longest},                                                   // 2^64 - 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heartbeat_period(env_of({{"SVC_HEARTBEAT_MS", c.value}})), c.heartbeat) << c.value;
    EXPECT_EQ(close_timeout(env_of({{"SVC_ZARN_CLOSE_TIMEOUT_MS", c.value}})), c.close) << c.value;
    // Far from wrapping: a deadline this far ahead still lies in the future.
    EXPECT_GT(quern::Clock::now() + heartbeat_period(env_of({{"SVC_HEARTBEAT_MS", c.value}})), quern::Clock::now());
  }
  // Unset gives the heartbeat the same 5000 ms as "0", but gives the close time-out 2000 ms where
  // "0" gives none.
  EXPECT_EQ(heartbeat_period(env_of({})), milliseconds(5000));
  EXPECT_EQ(close_timeout(env_of({})), milliseconds(2000));
}

// The text after "start failed: " for a set of variables; "" when the start passes the checks.
std::string start_check(std::map<std::string, std::string, std::less<>> vars) {
  // Reading comes first, and its error ends the check, so a missing URL hides a bad audio value.
  // validate_audio sees only settings that were read successfully.
  auto s = read_session_settings(env_of(std::move(vars)));
  if (!s) return s.error().text;
  auto v = validate_audio(s->audio);
  return v ? "" : v.error().display();
}

TEST(Settings, SessionStartChecksInOrder) {
  const std::string url = "ws://127.0.0.1:1/";
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::string want;
  };
  // Frame lengths "0" and "101" parse and are then refused, whereas "4294967296" and "48k" do not
  // parse, so the defaults step in and the start passes. The last row has two faults and wants the
  // sample rate named, which fixes its check before the one for starve_ms.
  const Case cases[] = {
      {{}, "SVC_ZARN_WS_URL is required (no localhost fallback in release)"},
      {{{"SVC_AUDIO_FRAME_MS", "0"}}, "SVC_ZARN_WS_URL is required (no localhost fallback in release)"},
      {{{"SVC_ZARN_WS_URL", url}}, ""},
      {{{"SVC_ZARN_WS_URL", ""}}, ""},  // accepted here; the transport fails on it
      {{{"SVC_ZARN_WS_URL", url}, {"SVC_AUDIO_FRAME_MS", "0"}}, "config invalid: frame_ms must be in 1..=100 (got 0)"},
      {{{"SVC_ZARN_WS_URL", url}, {"SVC_AUDIO_FRAME_MS", "100"}}, ""},
      {{{"SVC_ZARN_WS_URL", url}, {"SVC_AUDIO_FRAME_MS", "101"}}, "config invalid: frame_ms must be in 1..=100 (got 101)"},
      {{{"SVC_ZARN_WS_URL", url}, {"SVC_AUDIO_FRAME_MS", "4294967296"}}, ""},
      {{{"SVC_ZARN_WS_URL", url}, {"SVC_AUDIO_SR", "44100"}}, "config invalid: sample_rate must be 48000 (got 44100)"},
      {{{"SVC_ZARN_WS_URL", url}, {"SVC_AUDIO_SR", "48k"}}, ""},
      {{{"SVC_ZARN_WS_URL", url}, {"SVC_AUDIO_STARVE_MS", "0"}}, "config invalid: starve_ms must be > 0"},
      {{{"SVC_ZARN_WS_URL", url}, {"SVC_AUDIO_STARVE_MS", "0"}, {"SVC_AUDIO_SR", "44100"}},
       "config invalid: sample_rate must be 48000 (got 44100)"},
  };
  for (const auto& c : cases) EXPECT_EQ(start_check(c.vars), c.want);
}

TEST(Settings, SessionValuesAndModes) {
  // An empty token or microphone name counts as unset, unlike an empty URL. The zeros for the mark
  // interval and the stale limit are kept as zeros, not swapped for defaults.
  auto s = read_session_settings(env_of({{"SVC_ZARN_WS_URL", "ws://x/"},
                                         {"SVC_ZARN_WS_TOKEN", ""},
                                         {"SVC_AUDIO_MIC_DEVICE", ""},
                                         {"SVC_AUDIO_MARK_EVERY_N", "0"},
                                         {"SVC_ZARN_STALE_MAX_MS", "0"},
                                         {"SVC_ZARN_RECONNECT_MIN_MS", "+750"}}));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->transport.token);
  EXPECT_FALSE(s->audio.mic_device);
  EXPECT_EQ(s->transport.mark_every_n, 0u);
  EXPECT_EQ(s->transport.stale_max_ms, 0u);
  EXPECT_EQ(s->transport.reconnect_min_ms, 750u);
  // No variable above sets this one, so 10000 is the default.
  EXPECT_EQ(s->transport.connect_timeout_ms, 10000u);
  EXPECT_EQ(s->audio.mode, hud_audio::CaptureMode::StereoMicSck);

  // Only the exact text "mic_only" selects MicOnly; near misses fall back to stereo without an
  // error.
  for (const char* m : {"MIC_ONLY", "mic-only", "mono", "stereo"})
    EXPECT_EQ(read_session_settings(env_of({{"SVC_ZARN_WS_URL", "u"}, {"SVC_AUDIO_MODE", m}}))->audio.mode,
              hud_audio::CaptureMode::StereoMicSck)
        << m;
  EXPECT_EQ(read_session_settings(env_of({{"SVC_ZARN_WS_URL", "u"}, {"SVC_AUDIO_MODE", "mic_only"}}))->audio.mode,
            hud_audio::CaptureMode::MicOnly);
  EXPECT_EQ(read_session_settings(env_of({{"SVC_ZARN_WS_URL", "u"}}))->transport.token, std::nullopt);
  EXPECT_EQ(read_session_settings(env_of({{"SVC_ZARN_WS_URL", "u"}, {"SVC_ZARN_WS_TOKEN", "t"}}))->transport.token, "t");
}

TEST(Settings, ProcessEnvTreatsNonUnicodeAsUnset) {
  ::setenv("SONAVOX_TEST_BAD_UTF8", "ws://\xc3\x28", 1);
  ::setenv("SONAVOX_TEST_GOOD_UTF8", "ws://h/é", 1);
  // Both variables are set before the lookup is made, so the test holds whether the environment is
  // read now or at each call. In the bad value \xc3 opens a two-byte sequence that \x28 cannot
  // continue; the good one holds a valid two-byte é.
  const auto env = process_env();
  EXPECT_FALSE(env("SONAVOX_TEST_BAD_UTF8"));
  EXPECT_EQ(env("SONAVOX_TEST_GOOD_UTF8"), "ws://h/é");
}

}  // namespace
