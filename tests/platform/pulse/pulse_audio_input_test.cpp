/*
 * Runs PulseInputHost against a private PulseAudio server, so a test may unload a source, change
 * the default or stop the server without touching another test's devices. A test finds a device by
 * its id, builds a stream in the device's native format and starts it with play. Samples and
 * errors come back through two callbacks into a recorder, on which the test waits with a time
 * limit.
 */
#include "platform_pulse/pulse_audio_input.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "pulse_testing/private_pulse.hpp"
#include "pulse_testing/sample_recorder.hpp"

namespace platform_pulse {
namespace {

using namespace std::chrono_literals;

// The stream callbacks capture the fixture and write to `rec`, so a stream must not outlive it.
// The tests keep their streams in local variables, which end before the fixture's members do.
class PulseAudioInputTest : public ::testing::Test {
 protected:
  PulseInputHost make_input() {
    return PulseInputHost({.server = pulse.server(), .client_name = "mic-test"}, 5s);
  }
  // An id missing from the list marks the test as failed but still returns an empty listing,
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  platform_audio::DeviceListing listing(PulseInputHost& input, const std::string& id) {
    auto all = input.list_devices();
    EXPECT_TRUE(all) << all.error();
    auto it = std::ranges::find_if(*all, [&](const auto& l) { return l.device.id == id; });
    EXPECT_NE(it, all->end()) << id;
    return it == all->end() ? platform_audio::DeviceListing{} : *it;
  }
  platform_audio::InputDevice device_named(PulseInputHost& input, const std::string& id) {
    return listing(input, id).device;
  }
  std::expected<std::unique_ptr<platform_audio::InputStream>, std::string> open(
      PulseInputHost& input, const platform_audio::InputDevice& device, uint16_t channels, uint32_t rate,
      platform_audio::BufferSize buffer = {}) {
    return input.build_input_stream(
        device, {.channels = channels, .rate = rate, .buffer = buffer},
        [this](std::span<const float> s) { rec.add(s); }, [this](const std::string& e) { rec.fail(e); });
  }

  pulse_testing::PrivatePulse pulse;
  pulse_testing::SampleRecorder rec;
};

TEST_F(PulseAudioInputTest, DevicesAreSourcesWithTheirNativeFormat) {
  auto input = make_input();
  struct Case {
    std::string id, name;
    uint16_t channels;
    uint32_t rate;
  };
  for (const auto& c : {Case{"testmic", "TestMic", 1, 48000}, Case{"testmic44", "TestMic44", 2, 44100}}) {
    const auto found = listing(input, c.id);
    EXPECT_TRUE(found.supports_input);
    const auto device = found.device;
    EXPECT_EQ(input.device_name(device), c.name);
    auto configs = input.supported_input_configs(device);
    ASSERT_TRUE(configs) << configs.error();
    ASSERT_EQ(configs->size(), 1u) << c.id;
    EXPECT_EQ((*configs)[0].channels, c.channels) << c.id;
    // Lowest and highest rate are equal: testmic44 offers 44100 alone, not a range that the server
    // could resample to.
    EXPECT_EQ((*configs)[0].min_rate, c.rate) << c.id;
    EXPECT_EQ((*configs)[0].max_rate, c.rate) << c.id;
  }
  EXPECT_EQ(input.device_name(device_named(input, "speakers.monitor")), "Monitor of Null Output");

  // An id the server does not know, as when a device goes between the listing and its use. Both
  // calls must return the error.
  const platform_audio::InputDevice gone{"unplugged"};
  EXPECT_EQ(input.device_name(gone).error(), platform_audio::device_error::not_available);
  EXPECT_EQ(input.supported_input_configs(gone).error(), platform_audio::device_error::not_available);
}

TEST_F(PulseAudioInputTest, DefaultInputIsTheDefaultSourceButNeverAMonitor) {
  auto input = make_input();
  auto mic = input.default_input_device();
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->id, "testmic");
  // The host already exists and has answered once, so it has to ask the server again to notice
  // this change.
  ASSERT_EQ(pulse.pactl({"set-default-source", "speakers.monitor"}), 0);
  EXPECT_FALSE(input.default_input_device()) << "a monitor is not a microphone";
}

TEST_F(PulseAudioInputTest, OnlyTheNativeFormatIsAccepted) {
  auto input = make_input();
  const auto mic = device_named(input, "testmic44");
  struct Case {
    const char* what;
    uint16_t channels;
    uint32_t rate;
    platform_audio::BufferSize buffer;
    bool ok;
  };
  // At 44100 Hz, 882 frames are 20 ms and 441000 frames are ten seconds. Each refused case differs
  // from the native format in one value, so that value is the reason.
  for (const auto& c : {Case{"native, default buffer", 2, 44100, {}, true},
                        Case{"native, 20 ms buffer", 2, 44100, {882}, true},
                        Case{"other rate", 2, 48000, {}, false},
                        Case{"other channel count", 1, 44100, {}, false},
                        Case{"buffer of zero frames", 2, 44100, {0}, false},
                        Case{"buffer of ten seconds", 2, 44100, {441000}, false}}) {
    auto stream = open(input, mic, c.channels, c.rate, c.buffer);
    EXPECT_EQ(stream.has_value(), c.ok) << c.what;
    if (!c.ok && !stream) {
      EXPECT_EQ(stream.error(), platform_audio::device_error::config_not_supported) << c.what;
    }
  }
}

TEST_F(PulseAudioInputTest, DeliversNothingBeforePlayThenTheToneInSmallBuffers) {
  auto input = make_input();
  auto stream = open(input, device_named(input, "testmic44"), 2, 44100);
  ASSERT_TRUE(stream) << stream.error();
  // The tone is started before play, so the silence checked next comes from the stream and not
  // from a quiet source.
  auto player = pulse.play_tone("micfeed44", 44100, 2, 1000, 10);
  EXPECT_FALSE(rec.wait_samples(1, 1500ms)) << "a built stream stays silent until play";
  ASSERT_TRUE((*stream)->play());
  for (unsigned ch = 0; ch < 2; ++ch) {
    EXPECT_TRUE(rec.wait_for_tone(2, ch, 44100, 1000, 10s, 0.03, 4410)) << "channel " << ch;
  }
  const auto got = rec.samples();
  // 10 ms is 441 frames of 2 channels, 882 samples. The last factor 2 lets the average fragment
  // reach 20 ms: 100 fragments may hold up to 176400 samples.
  EXPECT_GE(rec.fragments() * 441 * 2 * 2, got.size()) << "fragments should be about 10 ms";
}

TEST_F(PulseAudioInputTest, UnloadedSourceReportsTheDeviceGone) {
  auto input = make_input();
  auto stream = open(input, device_named(input, "testmic"), 1, 48000);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  // The closing space ends the name; without it the text would also be the beginning of
  // source_name=testmic44.
  ASSERT_TRUE(pulse.unload_module_with("source_name=testmic "));
  auto failure = rec.wait_failure(5s);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text, platform_audio::device_error::not_available);
  // One lost device is one report, not one for each later event.
  EXPECT_EQ(rec.failures(), 1);
}

TEST_F(PulseAudioInputTest, LostServerIsABackendErrorAndPlayAfterwardsFails) {
  auto input = make_input();
  auto stream = open(input, device_named(input, "testmic"), 1, 48000);
  ASSERT_TRUE(stream) << stream.error();
  // The stream was built but never played, and must report the loss even so.
  pulse.stop();
  auto failure = rec.wait_failure(5s);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->text.starts_with(platform_audio::device_error::backend_prefix)) << failure->text;
  // Waiting for the failure first means the loss is already known here, so play answers that the
  // stream is gone.
  auto played = (*stream)->play();
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error(), platform_audio::device_error::stream_gone);
  // The default device comes back merely empty, while the listing carries the backend's reason.
  EXPECT_FALSE(input.default_input_device());
  EXPECT_TRUE(input.list_devices().error().starts_with(platform_audio::device_error::backend_prefix));
}

}  // namespace
}  // namespace platform_pulse
