/*
 * Drives the microphone side of the capture in three layers: the choice of a device configuration,
 * the conversion of device buffers into mono samples at the target rate, and the whole capture
 * thread run against a scripted host. The first two are called directly and compared with exact
 * values. For the thread, MicRun starts it, waits for its setup answer and stops it on
 * destruction, while the ring, the event channel and the captured log show what it did. A test
 * that reads the log declares its LogCapture before the run, so the thread ends while the sink is
 * still set.
 */
#include "hud_audio/mic.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "capture_fixture.hpp"
#include "platform_audio/fake_audio.hpp"

namespace {

using namespace hud_audio;
using namespace std::chrono_literals;
using platform_audio::InputConfigRange;
namespace fake = platform_audio::fake;

TEST(MicConfig, ChoosesFewestChannelsAtTheTargetElseTheNearestRate) {
  struct Case {
    std::vector<InputConfigRange> ranges;
    ChosenConfig want;
  };
  // With no ranges at all the answer is one channel at the target rate. In the equal-distance row
  // 44100 lies 3900 below the target and 51900 lies 3900 above it, so the channel count decides.
  const Case cases[] = {
      {{}, {1, 48000}},
      {{{1, 8000, 48000}, {2, 8000, 48000}}, {1, 48000}},
      {{{2, 8000, 48000}, {1, 8000, 48000}}, {1, 48000}},
      {{{2, 44100, 44100}}, {2, 44100}},
      {{{2, 8000, 16000}, {1, 96000, 96000}}, {2, 16000}},   // 32000 away beats 48000 away
      {{{2, 44100, 44100}, {1, 51900, 96000}}, {1, 51900}},  // equal distance: fewer channels
      {{{4, 8000, 16000}, {2, 8000, 16000}}, {2, 16000}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_config(c.ranges, 48000), c.want);
}

TEST(MicConfig, DescribesRangesInDeviceOrder) {
  EXPECT_EQ(describe_input_configs({}), "<device advertised no input configs>");
  EXPECT_EQ(describe_input_configs({{1, 8000, 48000}, {2, 44100, 44100}}), "1ch 8000-48000Hz, 2ch 44100-44100Hz");
}

TEST(MicConverter, AveragesChannelsAndIgnoresATrailingPartialFrame) {
  capture_test::SessionBits s;
  MicConverter c(2, 48000, 48000, s.ring, s.stats);
  // Two frames and a half: (0.2 + 0.4) / 2 is 0.3, (-1.0 + 0.0) / 2 is -0.5, and 0.9 has no
  // partner.
  const float five[] = {0.2f, 0.4f, -1.0f, 0.0f, 0.9f};
  c.on_data(five);
  EXPECT_EQ(s.drain(), (std::vector<float>{0.3f, -0.5f}));
  EXPECT_EQ(s.stats->mic_pushed.load(), 2u);  // what the mixer's wake is reckoned from
  // Had the 0.9 been kept, it would form a frame with this sample; the empty ring shows that it
  // was dropped.
  const float one[] = {0.5f};
  c.on_data(one);
  EXPECT_TRUE(s.drain().empty());
  EXPECT_EQ(s.stats->mic_pushed.load(), 2u);
}

TEST(MicConverter, ResamplesLinearlyAndRestartsEachBufferAtItsFirstFrame) {
  capture_test::SessionBits s;
  MicConverter c(1, 24000, 48000, s.ring, s.stats);  // step 0.5
  const float a[] = {0.0f, 1.0f, 0.5f};
  c.on_data(a);
  // The read positions are 0, 0.5, 1, 1.5, 2 and 2.5. Position 1.5 lies halfway between 1.0 and
  // 0.5 and gives 0.75; position 2.5 has no following frame, so the last one is held.
  EXPECT_EQ(s.drain(), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.75f, 0.5f, 0.5f}));
  const float b[] = {0.2f, 0.4f};
  c.on_data(b);
  // The first output is 0.2 itself, not a blend with the 0.5 that ended the previous buffer.
  EXPECT_EQ(s.drain(), (std::vector<float>{0.2f, 0.3f, 0.4f, 0.4f}));
}

TEST(MicConverter, FortyFourPointOneKilohertzGivesAboutOnePointZeroEightEightPerFrame) {
  capture_test::SessionBits s;
  MicConverter c(1, 44100, 48000, s.ring, s.stats);
  std::vector<float> buf(441, 0.1f);
  std::size_t total = 0;
  for (int i = 0; i < 100; ++i) {
    c.on_data(buf);
    total += s.drain().size();
  }
  // 441 frames at 44100 Hz are 10 ms, or 480 samples at 48000 Hz, and 100 buffers make 48000. One
  // sample too many per buffer would add up to 100, far beyond the tolerance.
  EXPECT_NEAR(static_cast<double>(total), 48000.0, 2.0);
}

TEST(MicConverter, FullRingCountsEachLostPush) {
  capture_test::SessionBits s;
  s.ring = std::make_shared<quern::SampleRing>(4);
  MicConverter c(1, 48000, 48000, s.ring, s.stats);
  std::vector<float> buf(10, 0.1f);
  c.on_data(buf);
  // Ten pushes into four places lose six.
  EXPECT_EQ(s.stats->mic_ring_drops.load(), 6u);
}

// Runs the microphone thread against a fake host; returns its setup answer (bounded wait).
struct MicRun {
  capture_test::SessionBits s;
  std::thread thread;
  // Stays empty if setup gave no answer in time, so tests check it before they look at the result
  // inside.
  std::optional<SetupResult> answer;

  MicRun(fake::MicScript script, std::optional<std::string> wanted) {
    std::promise<SetupResult> p;
    // The future has to be taken before the promise moves into the inputs.
    auto f = p.get_future();
    MicInputs in{std::make_shared<fake::FakeAudioInputHost>(std::move(script)),
                 std::move(p),
                 std::move(wanted),
                 48000,
                 20,
                 s.ring,
                 s.stats,
                 s.events,
                 s.stop};
    // The promise can only be moved, so the lambda owns the inputs and is mutable in order to pass
    // them on.
    thread = std::thread([in = std::move(in)]() mutable { mic_capture_thread(std::move(in)); });
    if (f.wait_for(5s) == std::future_status::ready) answer = f.get();
  }
  ~MicRun() {
    s.stop->store(true);
    // A thread blocked in wait() on the flag is woken by the notification, not by the store alone;
    // without it the join could hang.
    s.stop->notify_all();
    thread.join();
  }
};

// Three devices with an output-only one in the middle, and the built-in microphone as the default.
// Tests change their own copy to script a failure.
fake::MicScript devices() {
  fake::MicScript m;
  m.devices = {{.id = "builtin", .name = "Built-in Microphone", .configs = {{1, 8000, 48000}}},
               {.id = "out", .name = "USB Speakers", .supports_input = false},
               {.id = "usb", .name = "USB Audio CODEC", .configs = {{2, 44100, 44100}}}};
  m.default_device = "builtin";
  // On the stereo device 882 samples are 441 frames, 10 ms at 44100 Hz, which agrees with the
  // interval.
  m.steps = {{.samples = std::vector<float>(882, 0.5f), .interval = 10ms, .repeat = 0}};
  return m;
}

TEST(MicThread, PicksTheFirstInputWhoseNameContainsTheWantedText) {
  capture_test::LogCapture log;
  MicRun run(devices(), "usb");
  ASSERT_TRUE(run.answer);
  EXPECT_TRUE(*run.answer);
  EXPECT_EQ(
      log.count(
          R"(mic capture starting device="USB Audio CODEC" channels=2 device_rate=44100 target_rate=48000 downmix=true resample=true supported="2ch 44100-44100Hz")"),
      1);
  // Samples arrive downmixed and resampled.
  for (int i = 0; i < 1000 && run.s.ring->len() < 960; ++i) std::this_thread::sleep_for(5ms);
  // A stereo buffer becomes 480 samples at 48000 Hz, so this takes at least two of them.
  EXPECT_GE(run.s.ring->len(), 960u);
  // Averaging and interpolating a constant signal leaves its value unchanged, so the position
  // within the buffer doesn't matter.
  EXPECT_FLOAT_EQ(*run.s.ring->pop(), 0.5f);
}

// Names are compared after full Unicode lower-casing on both sides, so letters outside ASCII match
// whatever case the device or the setting was written in.
TEST(MicThread, DeviceChoiceTable) {
  struct Case {
    const char* wanted;
    const char* chosen;  // nullptr: no device matches
  };
  const Case cases[] = {
      {"usb", "USB Audio CODEC"},
      {"CODEC", "USB Audio CODEC"},
      {"built-in", "Built-in Microphone"},
      {"микрофон", "Микрофон USB"},
      {"МИКРОФОН usb", "Микрофон USB"},
      {"äußere", "ÄUßERE Kapsel"},
      {"χορος", "ΧΟΡΟΣ Mic"},                   // the capital sigma at a word's end lowers to the final form
      {"i\u0307stanbul", "\u0130STANBUL Mic"},  // capital I with dot lowers to two code points
      {"webcam", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    auto m = devices();
    m.devices.push_back({.id = "ru", .name = "Микрофон USB", .configs = {{1, 48000, 48000}}});
    m.devices.push_back({.id = "de", .name = "ÄUßERE Kapsel", .configs = {{1, 48000, 48000}}});
    m.devices.push_back({.id = "el", .name = "ΧΟΡΟΣ Mic", .configs = {{1, 48000, 48000}}});
    m.devices.push_back({.id = "tr", .name = "\u0130STANBUL Mic", .configs = {{1, 48000, 48000}}});
    capture_test::LogCapture log;
    MicRun run(m, c.wanted);
    ASSERT_TRUE(run.answer);
    // The built-in default is present here too, yet a name that matches nothing is a failure and
    // does not fall back to it.
    if (!c.chosen) {
      ASSERT_FALSE(*run.answer);
      EXPECT_EQ(run.answer->error().display(), "no default input device available");
      continue;
    }
    ASSERT_TRUE(*run.answer) << run.answer->error().display();
    // The closing quote in the searched text makes the whole device name count, not just its
    // start.
    EXPECT_EQ(log.count("mic capture starting device=\"" + std::string(c.chosen) + "\""), 1);
  }
}

TEST(MicThread, SetupFailuresTable) {
  struct Case {
    const char* name;
    fake::MicScript script;
    std::optional<std::string> wanted;
    std::string display;
  };
  auto no_default = devices();
  no_default.default_device.reset();
  auto list_fails = devices();
  list_fails.list_error = "A backend-specific error has occurred: server gone";
  auto all_rejected = devices();
  // The answer tells the attempts apart: "second" as the last error in the message shows that the
  // fixed buffer size was tried after the default one.
  all_rejected.devices[0].reject = [](const platform_audio::StreamRequest& r) -> std::optional<std::string> {
    return r.buffer.fixed_frames ? "second" : "first";
  };
  auto play_fails = devices();
  // Here the stream is accepted and only starting it fails, which must still reach the setup
  // answer.
  play_fails.devices[0].play_error = "the device associated with the stream is no longer available";
  const Case cases[] = {
      {"no default", no_default, std::nullopt, "no default input device available"},
      {"no match, even with a default", devices(), "webcam", "no default input device available"},
      {"listing fails", list_fails, "usb", "audio device: A backend-specific error has occurred: server gone"},
      {"every buffer rejected", all_rejected, std::nullopt,
       "audio device: device \"Built-in Microphone\" rejected every config we tried (wanted 1ch @ 48000Hz). Device "
       "reports: 1ch 8000-48000Hz. Last error: second"},
      {"play fails", play_fails, std::nullopt,
       "audio device: the device associated with the stream is no longer available"},
  };
  for (const auto& c : cases) {
    // The script is copied for the run, and the thread is joined before the next row begins.
    MicRun run(c.script, c.wanted);
    ASSERT_TRUE(run.answer) << c.name;
    ASSERT_FALSE(*run.answer) << c.name;
    EXPECT_EQ(run.answer->error().display(), c.display) << c.name;
  }
}

TEST(MicThread, FallsBackToTheFixedBufferAfterTheDefaultIsRejected) {
  capture_test::LogCapture log;
  auto m = devices();
  auto host = std::make_shared<fake::FakeAudioInputHost>(m);
  // Only the device's default buffer size is refused, so the setup succeeds on a later attempt and
  // logs a single rejection.
  m.devices[0].reject = [](const platform_audio::StreamRequest& r) -> std::optional<std::string> {
    if (r.buffer.fixed_frames) return std::nullopt;
    return "The requested stream configuration is not supported by the device.";
  };
  MicRun run(m, std::nullopt);
  ASSERT_TRUE(run.answer);
  EXPECT_TRUE(*run.answer);
  EXPECT_EQ(log.count("mic config rejected — trying next"), 1);
  EXPECT_EQ(log.count("buffer_size=Default"), 1);
}

TEST(MicThread, StreamErrorsAreLoggedAndOfferedAndStopEndsTheThread) {
  capture_test::LogCapture log;
  auto m = devices();
  // The step carries no samples, only an error raised while the stream is running.
  m.steps = {
      {.interval = 5ms, .error = "The requested device is no longer available. For example, it has been unplugged."}};
  // An optional lets the test end the run early, so that the time to stop and the last log lines
  // can be checked afterwards.
  std::optional<MicRun> run;
  run.emplace(m, std::nullopt);
  ASSERT_TRUE(run->answer && *run->answer);
  // Waiting for the event also makes sure the error has been handled before the stop flag is set.
  EXPECT_EQ(
      run->s.next_event(),
      R"({"type":"error","component":"audio","message":"mic stream: The requested device is no longer available. For example, it has been unplugged."})");
  const auto t0 = std::chrono::steady_clock::now();
  run.reset();  // sets the stop flag and joins
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(log.count("mic stream error"), 1);
  EXPECT_EQ(log.count("mic thread exiting"), 1);
}

}  // namespace
