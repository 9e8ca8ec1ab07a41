/*
 * Checks the JSON spoken on the daemon's control channel, in both directions. Command bodies are
 * decoded into a variant or refused with an error text, and events are encoded to strings that
 * must match exactly, key order included. The last test joins the two sides by feeding encoded
 * commands back to the decoder. Error texts are matched by a piece only, so their remaining
 * wording may change.
 */
#include "hud_ipc/messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace hud_ipc;

TEST(DecodeCommand, AcceptsEveryCommandWithKeysInAnyOrderAndExtrasIgnored) {
  struct Case {
    const char* body;
    Command want;
  };
  // The decoder bounds a channel only by its 8-bit type, so 7 and 255 pass; whether such a channel
  // exists is not decided here. Spaces around the object are allowed.
  const Case cases[] = {
      {R"({"cmd":"start"})", cmd::Start{}},
      {R"({"cmd":"stop","x":[1,{"y":2}]})", cmd::Stop{}},
      {R"({"cmd":"gaze_on"})", cmd::GazeOn{}},
      {R"({"cmd":"gaze_off"})", cmd::GazeOff{}},
      {R"({"cmd":"ping"})", cmd::Ping{}},
      {R"({"on":true,"cmd":"mute","junk":null,"channel":1})", cmd::Mute{1, true}},
      {R"({"cmd":"mute","channel":7,"on":false})", cmd::Mute{7, false}},
      {R"({"cmd":"mute","channel":255,"on":false})", cmd::Mute{255, false}},
      {R"( {"cmd":"lang","value":"de-DE"} )", cmd::Lang{"de-DE"}},
      // A key the command does not define is ignored, also when it is given twice.
      {R"({"cmd":"ping","x":1,"x":2})", cmd::Ping{}},
      {R"({"cmd":"start","channel":1,"channel":2})", cmd::Start{}},
      {R"({"x":[1],"cmd":"mute","channel":3,"x":{},"on":true})", cmd::Mute{3, true}},
      {R"({"cmd":"lang","value":"en","on":true,"on":false})", cmd::Lang{"en"}},
  };
  for (const auto& c : cases) {
    auto got = decode_command(c.body);
    // Stops the test on a refusal, since the lines below dereference the result.
    ASSERT_TRUE(got) << c.body << ": " << got.error();
    // The index tells which command was decoded. Mute and Lang are the ones built with values
    // here, so their fields are compared separately below.
    EXPECT_EQ(got->index(), c.want.index()) << c.body;
    if (auto* m = std::get_if<cmd::Mute>(&*got)) {
      EXPECT_EQ(m->channel, std::get<cmd::Mute>(c.want).channel);
      EXPECT_EQ(m->on, std::get<cmd::Mute>(c.want).on);
    }
    if (auto* l = std::get_if<cmd::Lang>(&*got)) {
      EXPECT_EQ(l->value, std::get<cmd::Lang>(c.want).value);
    }
  }
}

TEST(DecodeCommand, RefusesBadBodiesWithTheDecodersWords) {
  struct Case {
    std::string body;
    const char* says;  // a piece of the error text
  };
  // A repeated "cmd" is refused even when both values agree, and a repeated field is refused when
  // the command uses it. Ignored keys are still parsed: a stray \xff or 300 nested arrays under
  // "x" fail the whole body. At the top level, 200 nested arrays are instead reported as a
  // sequence, because an object was expected. Channel 256 is one past the largest u8.
  const Case cases[] = {
      {"", "parse error"},
      {"{}", "missing field `cmd`"},
      {R"({"cmd":"Start"})", "unknown variant `Start`"},
      {R"({"cmd":" start"})", "unknown variant"},
      {R"({"cmd":"start "})", "unknown variant"},
      {R"({"cmd":"start"} x)", "parse error"},
      {R"({"cmd":"start"}{})", "parse error"},
      {R"({"cmd":"start","cmd":"stop"})", "duplicate field `cmd`"},
      {R"({"cmd":"mute","channel":1,"channel":0,"on":true})", "duplicate field `channel`"},
      {R"({"cmd":"mute","channel":1,"on":true,"on":true})", "duplicate field `on`"},
      {R"({"cmd":"lang","value":"en","value":"de"})", "duplicate field `value`"},
      {R"({"cmd":"ping","cmd":"ping"})", "duplicate field `cmd`"},
      {R"({"cmd":"mute","on":true})", "missing field `channel`"},
      {R"({"cmd":"mute","channel":1})", "missing field `on`"},
      {R"({"cmd":"mute","channel":256,"on":true})", "expected u8"},
      {R"({"cmd":"mute","channel":-1,"on":true})", "expected u8"},
      {R"({"cmd":"mute","channel":1.5,"on":true})", "floating point"},
      {R"({"cmd":"mute","channel":"1","on":true})", "string"},
      {R"({"cmd":"mute","channel":1,"on":1})", "expected a boolean"},
      {R"({"cmd":"lang","value":3})", "expected a string"},
      {R"({"cmd":7})", "expected a command name"},
      {R"(["start"])", "sequence"},
      {R"("start")", "invalid type"},
      {"{\"cmd\":\"ping\",\"x\":\"\xff\"}", "parse error"},
      {std::string(200, '[') + std::string(200, ']'), "sequence"},
      {R"({"cmd":"ping","x":)" + std::string(300, '[') + std::string(300, ']') + "}", "recursion limit"},
  };
  for (const auto& c : cases) {
    auto got = decode_command(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_NE(got.error().find(c.says), std::string::npos) << c.body << " -> " << got.error();
  }
}

TEST(EncodeEvent, WritesTypeFirstFieldsInOrderAndLeavesOutAbsentOptionals) {
  struct Case {
    Event e;
    const char* json;
  };
  // The arguments of audio_status after the state are the sample rate, the short channel and the
  // delay; nullopt skips one, and its key is then left out. JSON has no infinity, so an infinite
  // delay is written as null, with its key kept because the optional does hold a value. A whole
  // delay keeps its fraction, as 1.0. The metrics count from 1 to 8 so that two swapped fields
  // would show.
  const Case cases[] = {
      {ev::Ready{}, R"({"type":"ready","version":"0.1.0"})"},
      {sidecar_state("idle"), R"({"type":"sidecar_state","state":"idle"})"},
      {audio_status("started", 48000), R"({"type":"audio_status","state":"started","sample_rate":48000})"},
      {audio_status("mixer_recovered"), R"({"type":"audio_status","state":"mixer_recovered"})"},
      {audio_status("mixer_starving", std::nullopt, "sys"), R"({"type":"audio_status","state":"mixer_starving","short":"sys"})"},
      {audio_status("sck_restarting", 48000, std::nullopt, 1.0),
       R"({"type":"audio_status","state":"sck_restarting","sample_rate":48000,"delay_sec":1.0})"},
      {audio_status("sck_restarting", 48000, std::nullopt, 0.1),
       R"({"type":"audio_status","state":"sck_restarting","sample_rate":48000,"delay_sec":0.1})"},
      {audio_status("x", std::nullopt, std::nullopt, std::numeric_limits<double>::infinity()),
       R"({"type":"audio_status","state":"x","delay_sec":null})"},
      {ev::AudioMetrics{1, 2, 3, 4, 5, 6, 7, 8},
       R"({"type":"audio_metrics","dropped_frames":1,"mic_ring_drops":2,"sys_ring_drops":3,"mic_accum_drops":4,"sys_accum_drops":5,"stale_flushed":6,"ws_queue_depth":7,"ws_connect_count":8})"},
      {ev::ZarnWsStatus{"disconnected", std::nullopt}, R"({"type":"zarn_ws_status","state":"disconnected"})"},
      {ev::ZarnWsStatus{"connected", "ws://h/?token=***"}, R"({"type":"zarn_ws_status","state":"connected","url":"ws://h/?token=***"})"},
      {ev::GazeToggle{true, false}, R"({"type":"gaze_toggle","enabled":true,"changed":false})"},
      {error_event("audio", "start failed: x — y"), R"({"type":"error","component":"audio","message":"start failed: x — y"})"},
      {ev::Pong{}, R"({"type":"pong"})"},
      {ev::Transcript{true, 2}, R"({"type":"transcript","final":true,"chars":2})"},
      {ev::AudioState{{false, "ok", 123}, {true, "no_render_stream", 0}},
       R"({"type":"audio_state","ch0":{"muted":false,"capture":"ok","rms":123},"ch1":{"muted":true,"capture":"no_render_stream","rms":0}})"},
      {ev::Shutdown{}, R"({"type":"shutdown"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_event(c.e), c.json);
}

TEST(EncodeEvent, InvalidUtf8InATextIsReplacedNotThrown) {
  // The byte \xff occurs nowhere in valid UTF-8. Only the text before it is checked, which leaves
  // open what replaces it; an exception from the encoder would fail the test.
  const auto j = encode_event(error_event("audio", std::string("bad \xff byte")));
  EXPECT_NE(j.find("bad "), std::string::npos);
}

TEST(EncodeCommand, RoundTripsThroughTheDecoder) {
  // A command added to the variant has to be added here by hand, since nothing ties this list to
  // the type.
  const Command all[] = {cmd::Start{}, cmd::Stop{}, cmd::GazeOn{}, cmd::GazeOff{}, cmd::Mute{1, true}, cmd::Lang{"fr"}, cmd::Ping{}};
  for (const auto& c : all) {
    const auto text = encode_command(c);
    // "cmd" has to be the first key written, although the decoder accepts any order.
    EXPECT_TRUE(text.starts_with(R"({"cmd":")")) << text;
    auto back = decode_command(text);
    ASSERT_TRUE(back) << text;
    // The round trip compares names only; the exact text below covers the values of a Mute.
    EXPECT_EQ(command_name(*back), command_name(c));
  }
  // Channel 0 and false are written out, not dropped as defaults, because the decoder refuses a
  // mute that lacks either field.
  EXPECT_EQ(encode_command(cmd::Mute{0, false}), R"({"cmd":"mute","channel":0,"on":false})");
}

}  // namespace
