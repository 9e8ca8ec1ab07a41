#include "platform_pulse/pulse_system_audio.hpp"

#include <gtest/gtest.h>

#include "private_pulse.hpp"
#include "sample_recorder.hpp"

namespace sonavox::pulse {
namespace {

using namespace std::chrono_literals;

class PulseSystemAudioTest : public ::testing::Test {
 protected:
  PulseSystemAudio make_capture() {
    auto capture = PulseSystemAudio::create({.server = pulse.server(), .client_name = "sys-test"});
    EXPECT_TRUE(capture.has_value());
    return std::move(*capture);
  }
  std::expected<std::unique_ptr<SystemAudioStream>, CaptureFailure> start(
      PulseSystemAudio& capture, const CaptureDisplay& display, testing::SampleRecorder& into) {
    return capture.start(
        display, 48000, 1,
        [this, &into](std::span<const float> s, const CaptureFormat& f) {
          format = f;
          into.add(s);
        },
        [&into](const CaptureFailure& f) { into.fail(f.description, f.code); }, 5s);
  }

  testing::PrivatePulse pulse;
  testing::SampleRecorder rec;
  CaptureFormat format;
};

TEST_F(PulseSystemAudioTest, TheDisplayIsTheDefaultSinksMonitor) {
  auto capture = make_capture();
  auto display = capture.find_display(5s);
  ASSERT_TRUE(display) << display.error().description;
  EXPECT_EQ(display->sink, "speakers");
  EXPECT_EQ(display->monitor, "speakers.monitor");
  ASSERT_EQ(pulse.pactl({"set-default-sink", "micfeed"}), 0);
  display = capture.find_display(5s);
  ASSERT_TRUE(display);
  EXPECT_EQ(display->monitor, "micfeed.monitor");
}

TEST_F(PulseSystemAudioTest, CapturesWhatIsPlayedAsMonoFloatsAtTheSessionRate) {
  auto capture = make_capture();
  auto display = capture.find_display(5s);
  ASSERT_TRUE(display);
  auto stream = start(capture, *display, rec);
  ASSERT_TRUE(stream) << stream.error().description;
  EXPECT_EQ((*stream)->source(), "speakers.monitor");
  auto player = pulse.play_tone("speakers", 48000, 2, 440, 3);
  ASSERT_TRUE(rec.wait_samples(48000 * 2, 10s));
  const auto got = rec.samples();
  EXPECT_GT(testing::tone_power(std::span(got).last(24000), 48000, 440), 0.03);
  EXPECT_EQ(format.channels, 1);
  EXPECT_EQ(format.rate, 48000u);
  EXPECT_TRUE(format.interleaved);
  EXPECT_EQ(format.bits, 32);
  (*stream)->stop();
  EXPECT_EQ((*stream)->source(), "");
}

TEST_F(PulseSystemAudioTest, ServerDeathStopsTheStreamWithItsCodeAndTheNextStartReconnects) {
  auto capture = make_capture();
  auto display = capture.find_display(5s);
  ASSERT_TRUE(display);
  auto stream = start(capture, *display, rec);
  ASSERT_TRUE(stream);
  pulse.stop();
  auto failure = rec.wait_failure(5s);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, PA_ERR_CONNECTIONTERMINATED);
  EXPECT_EQ(failure->text, pa_strerror(PA_ERR_CONNECTIONTERMINATED));
  (*stream)->stop();

  auto down = capture.find_display(2s);
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().code, 0);

  ASSERT_TRUE(pulse.start());
  display = capture.find_display(5s);
  ASSERT_TRUE(display) << display.error().description;
  testing::SampleRecorder again;
  auto restarted = start(capture, *display, again);
  ASSERT_TRUE(restarted) << restarted.error().description;
  auto player = pulse.play_tone("speakers", 48000, 2, 440, 2);
  EXPECT_TRUE(again.wait_samples(4800, 10s));
}

TEST_F(PulseSystemAudioTest, RemovedSinkStopsTheStream) {
  auto capture = make_capture();
  auto display = capture.find_display(5s);
  ASSERT_TRUE(display);
  auto stream = start(capture, *display, rec);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(pulse.unload_module_with("sink_name=speakers "));
  auto failure = rec.wait_failure(5s);
  ASSERT_TRUE(failure) << "the capture must not silently move to another sink";
  EXPECT_NE(failure->code, 0);
}

TEST(PulseSystemAudioNoServer, FindingTheDisplayFailsWithinTheLimit) {
  testing::TempDir dir;
  auto capture = PulseSystemAudio::create({.server = "unix:" + (dir.path() / "none").string()});
  ASSERT_TRUE(capture);
  const auto t0 = std::chrono::steady_clock::now();
  auto display = capture->find_display(2s);
  ASSERT_FALSE(display);
  EXPECT_NE(display.error().code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

}  // namespace
}  // namespace sonavox::pulse
