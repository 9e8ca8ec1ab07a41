/*
 * Checks three plain conversions without starting a server: picking the default microphone from a
 * source list, sizing the record buffer from a sample spec, and turning server error codes into
 * the audio layer's error type. Each test walks a local table of cases and labels a failure with
 * the case's input.
 */
#include "platform_pulse/pulse_devices.hpp"
#include "platform_pulse/pulse_system_audio.hpp"
#include "platform_pulse/record_stream.hpp"

#include <gtest/gtest.h>

namespace platform_pulse {
namespace {

TEST(PulseDefaultMicrophone, NeverTakesAMonitor) {
  const std::vector<SourceInfo> sources{{.name = "speakers.monitor", .monitor = true},
                                        {.name = "usbmic"}};
  struct Case {
    std::string default_source;
    std::optional<std::string> want;
  };
  // A monitor, an empty name and a name missing from the list all give nothing; none of them falls
  // back to usbmic.
  for (const auto& c : {Case{"usbmic", "usbmic"}, Case{"speakers.monitor", std::nullopt},
                        Case{"", std::nullopt}, Case{"gone", std::nullopt}}) {
    auto got = default_microphone(sources, c.default_source);
    EXPECT_EQ(got ? std::optional(got->name) : std::nullopt, c.want) << c.default_source;
  }
}

TEST(PulseBufferAttr, AsksForTenMillisecondFragmentsByDefault) {
  struct Case {
    pa_sample_spec spec;
    uint32_t frames;
    uint32_t want_fragsize;
  };
  // Zero frames selects the 10 ms default: 48000 / 100 = 480 frames of 4 bytes, or 44100 / 100 =
  // 441 frames of 8 bytes in stereo. An explicit 960 is used as it stands, giving 7680 bytes.
  for (const auto& c : {Case{{PA_SAMPLE_FLOAT32NE, 48000, 1}, 0, 480 * 4},
                        Case{{PA_SAMPLE_FLOAT32NE, 44100, 2}, 0, 441 * 8},
                        Case{{PA_SAMPLE_FLOAT32NE, 48000, 2}, 960, 960 * 8}}) {
    const auto attr = record_buffer_attr(c.spec, c.frames);
    EXPECT_EQ(attr.fragsize, c.want_fragsize) << c.spec.rate << "/" << int(c.spec.channels);
    // The all-ones value leaves the maximum length to the server.
    EXPECT_EQ(attr.maxlength, uint32_t(-1));
  }
}

TEST(PulseSystemAudioErrors, ServerCodesMapToTheLayersKinds) {
  using Kind = platform_audio::SystemAudioError::Kind;
  struct Case {
    int code;
    Kind kind;
  };
  for (const auto& c : {Case{PA_ERR_NOENTITY, Kind::no_source}, Case{PA_ERR_ACCESS, Kind::other},
                        Case{PA_ERR_CONNECTIONREFUSED, Kind::other}, Case{PA_ERR_TIMEOUT, Kind::other}}) {
    const auto e = system_audio_error(pulse_error(c.code, "x"));
    EXPECT_EQ(e.kind, c.kind) << c.code;
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.description, std::string("x: ") + pa_strerror(c.code));
  }
}

}  // namespace
}  // namespace platform_pulse
