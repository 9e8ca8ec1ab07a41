/*
 * Drives PulseSystemAudioCapture from start to stop against the fixture's own PulseAudio server.
 * The start() helper turns the callback-style start into a bounded wait; samples and stream
 * failures go into a SampleRecorder, while the format and the count of empty buffers stay in the
 * fixture. The tests then play tones, stop the server or unload sinks and watch what reaches the
 * recorder. The last test has no server and does without the fixture.
 */
#include "platform_pulse/pulse_system_audio.hpp"

#include <gtest/gtest.h>

#include <future>

#include "pulse_testing/private_pulse.hpp"
#include "pulse_testing/sample_recorder.hpp"

namespace platform_pulse {
namespace {

using namespace std::chrono_literals;

// Starts a capture and waits (bounded) for its completion; what it delivers goes to `into`.
struct Started {
  // Two layers: the optional says whether a completion came, the result inside it whether the
  // start worked. That is why callers write `**started.result` to reach the session.
  std::optional<platform_audio::SystemAudioStartResult> result;  // nothing: no completion in time
  std::chrono::steady_clock::duration took{};
};

class PulseSystemAudioTest : public ::testing::Test {
 protected:
  // The tests hold the capture in a local variable, so it is destroyed before the fixture members
  // that its callbacks refer to.
  std::unique_ptr<PulseSystemAudioCapture> make_capture() {
    return std::make_unique<PulseSystemAudioCapture>(
        LoopOptions{.server = pulse.server(), .client_name = "sys-test"}, 5s);
  }
  Started start(PulseSystemAudioCapture& capture, pulse_testing::SampleRecorder& into) {
    // Shared with the completion callback, which may still run after the wait below has timed out
    // and this function has returned; a promise on the stack would be gone by then.
    auto promise = std::make_shared<std::promise<platform_audio::SystemAudioStartResult>>();
    auto future = promise->get_future();
    const auto t0 = std::chrono::steady_clock::now();
    capture.start(
        {.sample_rate = 48000, .channels = 1},
        [this, &into](const platform_audio::SystemAudioBuffer& b) {
          // A buffer with null data is only counted. It neither sets the format nor reaches the
          // recorder, so a test that sees a format knows real data arrived.
          if (!b.data) {
            ++holes;
            return;
          }
          format = b.format;
          // The length is in bytes and the recorder takes floats: 1920 bytes become 480 samples.
          into.add({reinterpret_cast<const float*>(b.data), b.length / sizeof(float)});
        },
        [&into](std::int64_t code) { into.fail("died", int(code)); },
        [promise](platform_audio::SystemAudioStartResult r) { promise->set_value(std::move(r)); });
    Started out;
    // The wait is longer than the 5 s limit given in make_capture(), so a start that runs into its
    // own limit can still deliver its error here.
    if (future.wait_for(10s) == std::future_status::ready) out.result = future.get();
    out.took = std::chrono::steady_clock::now() - t0;
    return out;
  }

  pulse_testing::PrivatePulse pulse;
  pulse_testing::SampleRecorder rec;
  std::optional<platform_audio::SystemAudioFormat> format;
  std::atomic<int> holes{0};
};

TEST_F(PulseSystemAudioTest, TheDisplayIsTheDefaultSinksMonitor) {
  auto loop = PulseLoop::create({.server = pulse.server()});
  ASSERT_TRUE(loop);
  auto display = find_display(**loop, 5s);
  ASSERT_TRUE(display) << display.error().text;
  EXPECT_EQ(display->sink, "speakers");
  EXPECT_EQ(display->monitor, "speakers.monitor");
  ASSERT_EQ(pulse.pactl({"set-default-sink", "micfeed"}), 0);
  // The same loop is asked again after the default has moved, so an answer remembered from the
  // first lookup would fail here.
  display = find_display(**loop, 5s);
  ASSERT_TRUE(display);
  EXPECT_EQ(display->monitor, "micfeed.monitor");
}

TEST_F(PulseSystemAudioTest, CapturesWhatIsPlayedAsMonoFloatsAtTheSessionRate) {
  auto capture = make_capture();
  auto started = start(*capture, rec);
  ASSERT_TRUE(started.result) << "no completion";
  ASSERT_TRUE(*started.result) << started.result->error().description;
  // The tone is stereo while the session asked for one channel, so finding 440 Hz also covers the
  // mix down to mono. It plays for 10 s, as long as the wait below.
  auto player = pulse.play_tone("speakers", 48000, 2, 440, 10);
  ASSERT_TRUE(rec.wait_for_tone(1, 0, 48000, 440, 10s));
  ASSERT_TRUE(format);
  EXPECT_EQ(format->channels, 1);
  EXPECT_EQ(format->sample_rate, 48000u);
  EXPECT_TRUE(format->interleaved);
  EXPECT_EQ(format->bits, 32);

  // A plain flag read straight after the call: stop() has to run its callback before it returns,
  // as nothing here waits for it.
  bool stopped = false;
  (**started.result)->stop([&] { stopped = true; });
  EXPECT_TRUE(stopped);
  const auto after_stop = rec.samples().size();
  // The tone may still be playing, and a live stream at 48000 Hz would add about 4800 samples in
  // this time, so an unchanged count means delivery has ended.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.samples().size(), after_stop) << "no data after stop";
}

TEST_F(PulseSystemAudioTest, ServerDeathReportsTheCodeAndTheNextStartReconnects) {
  auto capture = make_capture();
  auto started = start(*capture, rec);
  ASSERT_TRUE(started.result && *started.result);
  // The server goes away while the session is open, so the failure must come through the stream's
  // death callback, not through the start result.
  pulse.stop();
  auto failure = rec.wait_failure(5s);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, PA_ERR_CONNECTIONTERMINATED);
  (**started.result)->stop({});

  // Each start gets its own recorder; the failure already held by the first one could otherwise be
  // taken for a new one.
  pulse_testing::SampleRecorder down_rec;
  auto down = start(*capture, down_rec);
  ASSERT_TRUE(down.result) << "a start without a server must still complete";
  ASSERT_FALSE(*down.result);
  EXPECT_EQ(down.result->error().kind, platform_audio::SystemAudioError::Kind::other);
  // Zero is PulseAudio's code for success, so an error has to carry something else.
  EXPECT_NE(down.result->error().code, 0);

  ASSERT_TRUE(pulse.start());
  pulse_testing::SampleRecorder again;
  // The capture object is the one that lost its server, which makes this start open a new
  // connection instead of relying on the dead one.
  auto restarted = start(*capture, again);
  ASSERT_TRUE(restarted.result && *restarted.result) << restarted.result->error().description;
  auto player = pulse.play_tone("speakers", 48000, 2, 440, 10);
  EXPECT_TRUE(again.wait_for_tone(1, 0, 48000, 440, 10s));
}

TEST_F(PulseSystemAudioTest, RemovedSinkEndsTheStreamAndAMissingOneIsNoSource) {
  auto capture = make_capture();
  auto started = start(*capture, rec);
  ASSERT_TRUE(started.result && *started.result);
  // The blank ends the name. Without it, the text for micfeed further down would also be the
  // beginning of the one for micfeed44.
  ASSERT_TRUE(pulse.unload_module_with("sink_name=speakers "));
  auto failure = rec.wait_failure(5s);
  ASSERT_TRUE(failure) << "the capture must not silently move to another sink";
  EXPECT_NE(failure->code, 0);
  (**started.result)->stop({});

  // With the default sink gone the server names another; with all sinks gone there is none.
  for (const char* sink : {"sink_name=micfeed ", "sink_name=micfeed44 "}) {
    ASSERT_TRUE(pulse.unload_module_with(sink)) << sink;
  }
  pulse_testing::SampleRecorder none;
  auto nothing = start(*capture, none);
  ASSERT_TRUE(nothing.result);
  ASSERT_FALSE(*nothing.result);
  // Here the server still answers but has no sink left, which must be told apart from the
  // unreachable server above, reported as `other`.
  EXPECT_EQ(nothing.result->error().kind, platform_audio::SystemAudioError::Kind::no_source)
      << nothing.result->error().description;
}

TEST(PulseSystemAudioNoServer, StartCompletesWithAnErrorWithinTheLimit) {
  test_support::TempDir dir;
  // The socket path lies in a fresh temporary folder where nothing listens, so the outcome does
  // not depend on a server the user may be running.
  PulseSystemAudioCapture capture({.server = "unix:" + (dir.path() / "none").string()}, 2s);
  std::promise<platform_audio::SystemAudioStartResult> promise;
  auto future = promise.get_future();
  capture.start({}, [](const platform_audio::SystemAudioBuffer&) {}, [](std::int64_t) {},
                [&](platform_audio::SystemAudioStartResult r) { promise.set_value(std::move(r)); });
  // One second more than the capture's own 2 s limit, to leave room for the completion to arrive.
  ASSERT_EQ(future.wait_for(3s), std::future_status::ready);
  auto result = future.get();
  ASSERT_FALSE(result);
  // The refusal itself must be reported, not a timeout.
  EXPECT_EQ(result.error().code, PA_ERR_CONNECTIONREFUSED);
}

}  // namespace
}  // namespace platform_pulse
