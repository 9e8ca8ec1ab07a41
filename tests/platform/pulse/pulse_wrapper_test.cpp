/*
 * Tests the PulseAudio wrapper in layers: connecting the loop, asking it for sources and defaults,
 * and opening record streams on it. Each fixture test gets a fresh private server, makes one loop
 * and passes it to the queries and to RecordStream::open. Streams deliver into a Recorder through
 * its callbacks, and the tests wait on that recorder for a tone, a number of samples or a failure.
 * Stopping the server or unloading a module in mid-stream shows how failures travel the same way.
 */
#include "platform_pulse/record_stream.hpp"
#include "platform_pulse/pulse_devices.hpp"
#include "platform_pulse/pulse_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "pulse_testing/private_pulse.hpp"
#include "pulse_testing/sample_recorder.hpp"

namespace platform_pulse {
namespace {

using namespace std::chrono_literals;
using pulse_testing::ChildProcess;
using pulse_testing::PrivatePulse;
using Recorder = pulse_testing::SampleRecorder;

class PulseWrapperTest : public ::testing::Test {
 protected:
  std::unique_ptr<PulseLoop> make_loop() {
    auto loop = PulseLoop::create({.server = pulse.server(), .client_name = "wrapper-test"});
    EXPECT_TRUE(loop.has_value());
    return std::move(*loop);
  }
  std::unique_ptr<ChildProcess> play(const std::string& sink, unsigned rate, unsigned channels,
                                     double hz, double seconds) {
    return pulse.play_tone(sink, rate, channels, hz, seconds);
  }

  PrivatePulse pulse;
};

TEST_F(PulseWrapperTest, ListsSourcesWithNativeFormatAndMonitorFlag) {
  auto loop = make_loop();
  auto sources = list_sources(*loop, 5s);
  ASSERT_TRUE(sources) << sources.error().text;
  struct Want {
    std::string name, shown;
    uint8_t channels;
    uint32_t rate;
    bool monitor;
  };
  // Two microphones with different native formats and one monitor, so a rate, channel count or
  // flag that is fixed instead of read from the server fails in at least one row.
  for (const auto& want : {Want{"testmic", "TestMic", 1, 48000, false},
                           Want{"testmic44", "TestMic44", 2, 44100, false},
                           Want{"speakers.monitor", "", 2, 48000, true}}) {
    auto it = std::ranges::find(*sources, want.name, &SourceInfo::name);
    ASSERT_NE(it, sources->end()) << want.name;
    EXPECT_EQ(it->channels, want.channels) << want.name;
    EXPECT_EQ(it->rate, want.rate) << want.name;
    EXPECT_EQ(it->monitor, want.monitor) << want.name;
    // An empty `shown` means that the display name is not checked for this source.
    if (!want.shown.empty()) {
      EXPECT_EQ(display_name(*it), want.shown);
    }
  }
  auto defaults = server_defaults(*loop, 5s);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->source, "testmic");
  EXPECT_EQ(defaults->sink, "speakers");
  auto monitor = sink_monitor(*loop, "speakers", 5s);
  ASSERT_TRUE(monitor);
  EXPECT_EQ(*monitor, "speakers.monitor");
  // An unknown sink gives an error, not an empty monitor name.
  EXPECT_FALSE(sink_monitor(*loop, "no-such-sink", 5s));
}

TEST_F(PulseWrapperTest, RecordsATonePlayedIntoTheMicrophoneInSmallFragments) {
  auto loop = make_loop();
  Recorder rec;
  auto stream = RecordStream::open(
      *loop, {.source = "testmic", .rate = 48000, .channels = 1}, rec.callbacks(), 5s);
  ASSERT_TRUE(stream) << stream.error().text;
  EXPECT_EQ((*stream)->source(), "testmic");
  // 10 ms of mono floats are 480 * 4 = 1920 bytes. Up to twice that, 3840, is accepted, because
  // the server has the last word on the fragment size.
  EXPECT_LE((*stream)->fragment_bytes(), 480u * 4 * 2) << "fragments must stay near 10 ms";

  // What is played into the micfeed sink comes out of the testmic source, so this feeds the stream
  // opened above.
  auto player = play("micfeed", 48000, 1, 1000, 10);
  ASSERT_TRUE(rec.wait_for_tone(1, 0, 48000, 1000, 10s));
  const auto got = rec.samples();
  // A counter-check on the last 100 ms: 440 Hz was not played and must be almost absent. Both
  // tones fit whole cycles into 4800 samples, 44 and 100, so the real one does not spill into the
  // measurement.
  EXPECT_LT(pulse_testing::tone_power(std::span(got).last(4800), 48000, 440), 0.001);
  // 960 samples are 20 ms. For 48000 samples there must be more than 50 fragments, which fails if
  // the server sends large blocks.
  EXPECT_GT(rec.fragments(), got.size() / 960) << "expected many ~10 ms fragments";
}

TEST_F(PulseWrapperTest, RecordsTheDefaultSinkMonitorInStereo) {
  auto loop = make_loop();
  auto monitor = sink_monitor(*loop, "speakers", 5s);
  ASSERT_TRUE(monitor);
  Recorder rec;
  auto stream = RecordStream::open(*loop, {.source = *monitor, .rate = 48000, .channels = 2},
                                   rec.callbacks(), 5s);
  ASSERT_TRUE(stream) << stream.error().text;
  auto player = play("speakers", 48000, 2, 440, 10);
  // Both channels are checked on their own, since a silent or misplaced second channel would go
  // unnoticed in the first.
  for (unsigned ch = 0; ch < 2; ++ch) EXPECT_TRUE(rec.wait_for_tone(2, ch, 48000, 440, 10s)) << "channel " << ch;
}

TEST_F(PulseWrapperTest, NamedSourceThatDisappearsFailsTheStream) {
  auto loop = make_loop();
  Recorder rec;
  // Follow::never ties the stream to the named source, so losing that source has to end it.
  auto stream = RecordStream::open(
      *loop, {.source = "testmic", .channels = 1, .follow = Follow::never}, rec.callbacks(), 5s);
  ASSERT_TRUE(stream) << stream.error().text;
  ASSERT_TRUE(pulse.unload_module_with("source_name=testmic "));
  auto failure = rec.wait_failure(5s);
  ASSERT_TRUE(failure) << "the stream must fail, not move to another source";
  EXPECT_NE(failure->code, 0);
}

TEST_F(PulseWrapperTest, ServerDeathFailsTheStreamAndTheNextOpenReconnects) {
  auto loop = make_loop();
  Recorder rec;
  auto stream = RecordStream::open(*loop, {.source = "speakers.monitor", .channels = 1},
                                   rec.callbacks(), 5s);
  ASSERT_TRUE(stream) << stream.error().text;
  pulse.stop();
  auto failure = rec.wait_failure(5s);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, PA_ERR_CONNECTIONTERMINATED) << failure->text;
  // Destroys the dead stream but keeps the loop, which is then used again for both opens below.
  stream->reset();

  // The loop has already lost its connection, so this open has to try a new one, and gives up
  // within 2 s.
  EXPECT_FALSE(RecordStream::open(*loop, {.source = "speakers.monitor"}, {}, 2s))
      << "no server: the open must fail";
  ASSERT_TRUE(pulse.start());
  // A fresh recorder, so that samples from before the server's death cannot satisfy the wait
  // below.
  Recorder again;
  auto reopened =
      RecordStream::open(*loop, {.source = "speakers.monitor", .channels = 1}, again.callbacks(), 5s);
  ASSERT_TRUE(reopened) << reopened.error().text;
  auto player = play("speakers", 48000, 2, 440, 2);
  // The arrival of samples is enough here; what they sound like is covered by the tone tests.
  EXPECT_TRUE(again.wait_samples(4800, 10s));
}

TEST_F(PulseWrapperTest, OpenFailuresComeBackAsErrors) {
  auto loop = make_loop();
  struct Case {
    const char* what;
    RecordSpec spec;
  };
  // The two zero cases name a source that exists, so only the zero can be the reason for the
  // failure.
  for (const auto& c : {Case{"unknown source", {.source = "no-such-source"}},
                        Case{"zero channels", {.source = "testmic", .channels = 0}},
                        Case{"zero rate", {.source = "testmic", .rate = 0}}}) {
    auto stream = RecordStream::open(*loop, c.spec, {}, 5s);
    ASSERT_FALSE(stream) << c.what;
    // Zero would read as success in PulseAudio, so even a spec that is wrong in itself must come
    // back with a real code and a text.
    EXPECT_NE(stream.error().code, 0) << c.what;
    EXPECT_FALSE(stream.error().text.empty()) << c.what;
  }
}

TEST(PulseLoopConnect, NoServerFailsWithinTheLimit) {
  test_support::TempDir dir;
  auto loop = PulseLoop::create({.server = "unix:" + (dir.path() / "nothing").string()});
  // Creating a loop works without a server; the failure shows only in connect().
  ASSERT_TRUE(loop);
  const auto t0 = std::chrono::steady_clock::now();
  auto connected = (*loop)->connect(3s);
  EXPECT_FALSE(connected);
  // One second of slack over the 3 s limit keeps a slow machine from failing the test.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

}  // namespace
}  // namespace platform_pulse
