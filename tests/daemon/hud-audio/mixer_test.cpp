/*
 * Runs the mixer that turns microphone and system-audio samples into interleaved 16-bit stereo
 * frames, mostly as a MixerCore on a fake clock. A test calls make() for a fresh core, pushes
 * samples into the shared rings with mic() and sys(), and calls tick() at a chosen offset; the
 * frame comes back from tick(), and status reports are read from the event channel. Time passes
 * only through those offsets, so starve times and two-second report windows need no waiting. The
 * last tests cover the rule that wakes the mixer and the mixer_loop thread, which runs in real
 * time.
 */
#include "hud_audio/mixer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "hud_log/capture.hpp"
#include "hud_log/log.hpp"

namespace {

using namespace hud_audio;
using namespace std::chrono_literals;
using Clock = MixerCore::Clock;

using hud_log::testing::capture_log;
using hud_log::testing::g_log;
using hud_log::testing::g_log_m;
using hud_log::testing::log_count;

// A mixer core on a fake clock: samples go into its rings by hand, ticks happen at chosen times.
class Mixer : public ::testing::Test {
 protected:
  void SetUp() override {
    hud_log::set_sink(&capture_log);
    // The captured log is global, so lines left by an earlier test have to go before the counts
    // mean anything.
    std::lock_guard lk(g_log_m);
    g_log.clear();
  }
  void TearDown() override { hud_log::set_sink(nullptr); }

  // Replaces any earlier core, and with it the samples it had accumulated. The rings, counters and
  // mute flags belong to the fixture and carry over. Only the event receiver is kept; frames are
  // taken from the result of tick() instead of the PCM channel.
  void make(CaptureMode mode, std::uint32_t starve_ms = 200) {
    auto [ev_tx, ev_rx] = quern::make_channel<hud_ipc::Event>(256);
    auto [pcm_tx, pcm_rx] = quern::make_channel<quern::PcmFrame>(200);
    events_ = std::move(ev_rx);
    MixerInputs in{AudioConfig{std::nullopt, 48000, 20, starve_ms, mode},
                   mic_,
                   sys_,
                   stats_,
                   std::move(pcm_tx),
                   std::move(ev_tx),
                   std::make_shared<std::atomic<bool>>(false),
                   mic_muted_,
                   sys_muted_};
    core_.emplace(std::move(in), t0_);
  }
  void mic(std::size_t n, float v = 0.5f) {
    for (std::size_t i = 0; i < n; ++i) mic_->push_overwrite(v);
  }
  void sys(std::size_t n, float v = 0.25f) {
    for (std::size_t i = 0; i < n; ++i) sys_->push_overwrite(v);
  }
  // Offsets count from t0_ and must not go backwards within a test. 1234 is the capture time that
  // frames are expected to carry unchanged.
  std::optional<quern::PcmFrame> tick(Clock::duration at) {
    auto t = core_->tick(t0_ + at, 1234);
    // The frame is reported as sent at once, as if the channel had accepted it.
    if (t.frame) core_->frame_sent();
    return std::move(t.frame);
  }
  // Empties the channel, so a call whose result is ignored serves to discard events already dealt
  // with.
  std::vector<hud_ipc::Event> events() {
    std::vector<hud_ipc::Event> out;
    while (auto e = events_.try_receive()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<std::string> event_texts() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(hud_ipc::encode_event(e));
    return out;
  }
  // A pair takes four bytes, microphone first and low byte first: 00 40 reads as 0x4000, or 16384.
  static std::pair<std::int16_t, std::int16_t> pair_at(const quern::PcmFrame& f, std::size_t i) {
    const auto* p = f.bytes.data() + 4 * i;
    return {static_cast<std::int16_t>(p[0] | p[1] << 8), static_cast<std::int16_t>(p[2] | p[3] << 8)};
  }

  Clock::time_point t0_ = Clock::time_point(1000s);
  std::shared_ptr<quern::SampleRing> mic_ = std::make_shared<quern::SampleRing>(kSampleRingCapacity);
  std::shared_ptr<quern::SampleRing> sys_ = std::make_shared<quern::SampleRing>(kSampleRingCapacity);
  std::shared_ptr<CaptureStats> stats_ = std::make_shared<CaptureStats>();
  std::shared_ptr<std::atomic<bool>> mic_muted_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> sys_muted_ = std::make_shared<std::atomic<bool>>(false);
  quern::Receiver<hud_ipc::Event> events_;
  std::optional<MixerCore> core_;
};

TEST(SampleConversion, ScalesRoundsAndSaturates) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // The scale is 32767 and halves round away from zero: 0.5 gives 16383.5 and becomes 16384. So
  // -1.0 ends at -32767, and only input below the range reaches -32768. NaN becomes silence.
  const Case cases[] = {{1.0f, 32767},   {-1.0f, -32767}, {1.5f, 32767}, {-2.0f, -32768},   {0.5f, 16384},
                        {-0.5f, -16384}, {0.0f, 0},       {NAN, 0},      {INFINITY, 32767}, {-INFINITY, -32768}};
  for (const auto& c : cases) EXPECT_EQ(sample_to_i16(c.in), c.out) << c.in;
}

TEST_F(Mixer, BothChannelsReadyGiveInterleavedFramesWithGaplessSeq) {
  make(CaptureMode::StereoMicSck);
  for (int i = 0; i < 3; ++i) {
    mic(960, 0.5f);
    sys(960, -0.25f);
    auto f = tick(20ms * i);
    ASSERT_TRUE(f) << i;
    // 20 ms at 48000 Hz are 960 samples per channel, and 960 pairs of four bytes make 3840.
    EXPECT_EQ(f->bytes.size(), 3840u);
    EXPECT_EQ(f->seq, static_cast<std::uint64_t>(i));
    EXPECT_EQ(f->captured_at, 1234);
    EXPECT_EQ(pair_at(*f, 0), std::make_pair(std::int16_t{16384}, std::int16_t{-8192}));
    EXPECT_EQ(pair_at(*f, 959), std::make_pair(std::int16_t{16384}, std::int16_t{-8192}));
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(Mixer, OneFramePerTickAndTheRestWaits) {
  make(CaptureMode::StereoMicSck);
  mic(1500);
  sys(1500);
  EXPECT_TRUE(tick(0ms));
  EXPECT_FALSE(tick(5ms));  // 540 left on each side
  mic(420);
  sys(420);
  // 540 + 420 is exactly one frame again, so nothing left over from the first tick was lost.
  EXPECT_TRUE(tick(10ms));
}

TEST_F(Mixer, StarvingSystemAudioIsPaddedAfterTheStarveTimeAndRecoversOnce) {
  make(CaptureMode::StereoMicSck);
  mic(960);
  EXPECT_FALSE(tick(0ms));    // the mic alone is ready: the clock starts
  EXPECT_FALSE(tick(199ms));  // not yet starving
  // The limit is inclusive: 200 ms after the clock started the frame goes out, with zeros in place
  // of the missing channel.
  auto padded = tick(200ms);
  ASSERT_TRUE(padded);
  EXPECT_EQ(pair_at(*padded, 0), std::make_pair(std::int16_t{16384}, std::int16_t{0}));
  EXPECT_EQ(event_texts(),
            (std::vector<std::string>{R"({"type":"audio_status","state":"mixer_starving","short":"sys"})"}));

  mic(960);
  EXPECT_TRUE(tick(220ms));  // still short: padded at once, no second event
  EXPECT_TRUE(events().empty());

  mic(960);
  sys(960);
  // Both sides are whole again, which ends the starving state and reports the recovery once.
  EXPECT_TRUE(tick(240ms));
  EXPECT_EQ(event_texts(), (std::vector<std::string>{R"({"type":"audio_status","state":"mixer_recovered"})"}));
  mic(960);
  sys(960);
  EXPECT_TRUE(tick(260ms));
  EXPECT_TRUE(events().empty());
}

TEST_F(Mixer, ShortSideSwitchRestartsTheClockAndReportsTheOtherChannel) {
  make(CaptureMode::StereoMicSck);
  mic(960);
  tick(0ms);
  ASSERT_TRUE(tick(200ms));  // sys starving
  // Throws away the report about the system audio, so that only the one about the microphone is
  // left to compare.
  events();
  sys(960);                   // now only the system audio is ready
  EXPECT_FALSE(tick(210ms));  // the clock restarts for the other side
  // 190 ms since the restart at 210 ms, so still short of the limit although 400 ms have passed
  // since the first tick.
  EXPECT_FALSE(tick(400ms));
  ASSERT_TRUE(tick(410ms));
  EXPECT_EQ(event_texts(),
            (std::vector<std::string>{R"({"type":"audio_status","state":"mixer_starving","short":"mic"})"}));
}

TEST_F(Mixer, MicOnlyWithASilentMicrophoneStillProducesZeroFramesAndReportsDisabled) {
  make(CaptureMode::MicOnly);
  sys(960);  // never drained in this mode
  // In this mode the microphone alone starts the clock by being short; in stereo mode nothing
  // starts while both sides are empty.
  EXPECT_FALSE(tick(0ms));
  EXPECT_FALSE(tick(100ms));
  auto f = tick(250ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(pair_at(*f, 10), std::make_pair(std::int16_t{0}, std::int16_t{0}));
  EXPECT_TRUE(tick(500ms));
  EXPECT_TRUE(tick(750ms));
  EXPECT_EQ(event_texts(),
            (std::vector<std::string>{R"({"type":"audio_status","state":"mixer_starving","short":"mic"})"}));
  // Closes the first two-second window, which brings the regular report: no microphone frames, and
  // system audio disabled rather than missing.
  tick(2000ms);
  EXPECT_EQ(
      event_texts(),
      (std::vector<std::string>{
          R"({"type":"audio_state","ch0":{"muted":false,"capture":"no_frames","rms":0},"ch1":{"muted":false,"capture":"disabled","rms":0}})"}));
  // The samples pushed at the start are all still in the ring.
  EXPECT_EQ(sys_->len(), 960u);
  EXPECT_EQ(log_count("system audio"), 0);
}

TEST_F(Mixer, MicOnlyMicrophoneReturningInSmallPiecesGivesWholeFramesAtItsPace) {
  make(CaptureMode::MicOnly);
  EXPECT_FALSE(tick(0ms));
  ASSERT_TRUE(tick(250ms));  // silent microphone: a padded frame, starving "mic"
  events();
  // The microphone comes back in 10 ms pieces, waking the mixer after each one.
  int frames = 0;
  for (int i = 0; i < 20; ++i) {
    // 480 samples are 10 ms, half a frame. Though the microphone counts as starving, a half must
    // wait for the other half instead of being padded at once.
    mic(480);
    if (auto f = tick(260ms + 10ms * i)) {
      ++frames;
      // The stride of 97 reaches sample 873, well into the second half, where padding would show
      // as zeros.
      for (std::size_t k = 0; k < 960; k += 97) EXPECT_NE(pair_at(*f, k).first, 0) << "sample " << k;
    }
  }
  EXPECT_EQ(frames, 10);  // 200 ms of audio, 20 ms frames: no half-empty frames in between
  EXPECT_EQ(event_texts(), (std::vector<std::string>{R"({"type":"audio_status","state":"mixer_recovered"})"}));
}

TEST_F(Mixer, MutedChannelIsZeroInFramesButItsRmsStillShowsTheSignal) {
  make(CaptureMode::StereoMicSck);
  mic_muted_->store(true);
  // 101 ticks of 20 ms: the last one falls at 2000 ms and closes the window.
  for (int i = 0; i <= 100; ++i) {
    mic(960, 0.5f);
    sys(960, 0.25f);
    auto f = tick(20ms * i);
    ASSERT_TRUE(f);
    if (i == 0) {
      EXPECT_EQ(pair_at(*f, 0), std::make_pair(std::int16_t{0}, std::int16_t{8192}));
    }
  }
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  const auto& st = std::get<hud_ipc::ev::AudioState>(ev[0]);
  EXPECT_TRUE(st.ch0.muted);
  // The level is measured before muting and truncated, so 0.5 gives 16383 here but 16384 as a
  // sample in a frame.
  EXPECT_EQ(st.ch0.rms, 16383);  // truncate(0.5 × 32767)
  EXPECT_EQ(st.ch1.rms, 8191);
  EXPECT_EQ(st.ch0.capture, "ok");
}

TEST_F(Mixer, MuteChangeAfterTheFirstReportIsReportedAtOnceWithThePreviousFigures) {
  make(CaptureMode::StereoMicSck);
  sys_muted_->store(true);  // before the first report: only seen in it
  EXPECT_FALSE(tick(0ms));
  EXPECT_TRUE(events().empty());
  tick(2000ms);
  auto first = events();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::get<hud_ipc::ev::AudioState>(first[0]).ch1.muted);
  EXPECT_EQ(log_count("ch1 (system audio) is MUTED"), 1);

  mic_muted_->store(true);
  // Well before the next window ends. The change of the flag alone causes this report, which
  // repeats the figures of the window closed at 2000 ms.
  tick(2100ms);
  EXPECT_EQ(
      event_texts(),
      (std::vector<std::string>{
          R"({"type":"audio_state","ch0":{"muted":true,"capture":"no_frames","rms":0},"ch1":{"muted":true,"capture":"no_render_stream","rms":0}})"}));
  // The flag is as last reported, so nothing more is sent.
  tick(2200ms);
  EXPECT_TRUE(events().empty());
}

TEST_F(Mixer, AccumulatorKeepsFourFramesAndCountsWhatItDrops) {
  make(CaptureMode::StereoMicSck);
  mic(4800);
  EXPECT_FALSE(tick(0ms));
  // Four frames are 3840 samples; of 4800 that leaves 960 to drop.
  EXPECT_EQ(stats_->mic_accum_drops.load(), 960u);
  mic(10);
  tick(10ms);
  // The accumulator is still full, so the ten new samples cost ten more.
  EXPECT_EQ(stats_->mic_accum_drops.load(), 970u);
}

TEST_F(Mixer, SystemAudioOutageWarnsOnceAfterTenSecondsAndReportsTheRecovery) {
  make(CaptureMode::StereoMicSck);
  // Seven empty windows of two seconds. The fifth reaches ten seconds and warns; the sixth and
  // seventh must stay quiet.
  for (int w = 1; w <= 7; ++w) tick(2000ms * w);
  EXPECT_EQ(log_count("system audio has produced NOTHING"), 1);
  EXPECT_EQ(log_count("seconds=10"), 1);
  // Less than a frame, but any arriving sample ends the outage. Its length is the seven empty
  // windows, 14 seconds.
  sys(100);
  tick(16000ms);
  EXPECT_EQ(log_count("system audio recovered — frames arriving again after_seconds=14"), 1);
}

TEST_F(Mixer, SilentButDrainingSystemAudioWarnsEveryWindow) {
  make(CaptureMode::StereoMicSck);
  // The ticks run from 0 to 4000 ms and close two windows, each with its own warning and report.
  for (int w = 0; w <= 200; ++w) {
    mic(960, 0.1f);
    sys(960, 0.0f);
    tick(20ms * w);
  }
  EXPECT_EQ(log_count("system audio is DRAINING but every sample is zero"), 2);
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  // Samples did arrive, so the capture counts as working and only the level shows the silence.
  EXPECT_EQ(std::get<hud_ipc::ev::AudioState>(ev[1]).ch1.capture, "ok");
  EXPECT_EQ(std::get<hud_ipc::ev::AudioState>(ev[1]).ch1.rms, 0);
}

TEST_F(Mixer, MicrophoneFallingIntoDigitalSilenceWarnsOncePerFall) {
  make(CaptureMode::StereoMicSck);
  // Fills one two-second window at a constant level; the window closes at the first tick of the
  // next one.
  auto window = [&](int w, float level) {
    for (int i = 0; i < 100; ++i) {
      mic(960, level);
      sys(960, 0.1f);
      tick(2000ms * w + 20ms * i);
    }
  };
  window(0, 0.3f);
  window(1, 0.0f);
  window(2, 0.0f);
  window(3, 0.3f);
  window(4, 0.0f);
  tick(10000ms);  // closes the last window
  // Windows 1 and 4 follow a window with signal. Window 2 only continues the silence and adds no
  // warning.
  EXPECT_EQ(log_count("microphone went to DIGITAL SILENCE"), 2);
}

// The wake rule the capture callbacks apply: the mixer wakes once both sides hold a frame, when one
// side runs a whole frame ahead on its own, or at every new push while it counts a short side.
TEST(MixerWake, WakesOnlyWhenAFrameCanBeCutOrASideRunsAFrameAhead) {
  struct Case {
    const char* name;
    // Running totals of samples pushed by the microphone and the system audio, not what the rings
    // hold now.
    Pushed pushed;
    FrameMarks marks;
    bool wake;
  };
  // With both marks at 960, a side is a frame ahead at 960 + 960 = 1920, so 1919 is not enough.
  // While a short side is counted, the marks equal the totals already seen, and one more sample
  // wakes the mixer. A mark of 0 is met from the start, which lets the microphone decide alone.
  const Case cases[] = {
      {"before any marks: nothing pushed", {0, 0}, FrameMarks{}, false},
      {"before any marks: the first push", {0, 1}, FrameMarks{}, true},
      {"neither side there", {100, 100}, {960, 960, 960, false}, false},
      {"the microphone alone", {960, 500}, {960, 960, 960, false}, false},
      {"the system audio alone", {500, 960}, {960, 960, 960, false}, false},
      {"both sides", {961, 960}, {960, 960, 960, false}, true},
      {"the microphone a frame ahead", {1920, 0}, {960, 960, 960, false}, true},
      {"the system audio a frame ahead", {0, 1920}, {960, 960, 960, false}, true},
      {"one sample short of a frame ahead", {1919, 0}, {960, 960, 960, false}, false},
      {"counting a short side: a new push", {961, 500}, {960, 500, 960, true}, true},
      {"counting a short side: nothing new", {960, 500}, {960, 500, 960, true}, false},
      {"microphone only: its own mark", {960, 0}, {960, 0, 960, false}, true},
      {"microphone only: short of it", {959, 0}, {960, 0, 960, false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(mixer_has_work(c.pushed, c.marks), c.wake) << c.name;
}

TEST_F(Mixer, MarksAskForWhatEachSideStillLacks) {
  make(CaptureMode::StereoMicSck);
  mic(1500);
  sys(1000);
  ASSERT_TRUE(tick(0ms));  // 540 and 40 left over
  auto m = core_->next_marks({1500, 1000});
  // 540 samples are left over, so 420 more complete the next frame; the other side has 40 and
  // lacks 920.
  EXPECT_EQ(m.mic, 1500u + 420u);
  EXPECT_EQ(m.sys, 1000u + 920u);
  EXPECT_EQ(m.frame, 960u);
  EXPECT_FALSE(m.every_push);

  mic(2000);  // a backlog: the next frame can be cut at once on this side
  EXPECT_FALSE(tick(5ms));
  m = core_->next_marks({3500, 1000});
  EXPECT_TRUE(m.every_push) << "the system audio is short now: its starve time counts pushes";
  // 540 + 2000 samples are waiting, more than a frame, so the mark is the present total and asks
  // for nothing further.
  EXPECT_EQ(m.mic, 3500u);
  EXPECT_EQ(m.sys, 1000u);

  // 40 + 920 makes the system audio's frame whole. The microphone keeps 2540 - 960 = 1580 samples,
  // still enough for another.
  sys(920);
  ASSERT_TRUE(tick(10ms));
  m = core_->next_marks({3500, 1920});
  EXPECT_FALSE(m.every_push) << "both sides whole again";
  EXPECT_EQ(m.mic, 3500u) << "a frame is still waiting on the microphone's side";

  // The new core starts with empty accumulators, so the microphone's leftover does not count here.
  make(CaptureMode::MicOnly);
  mic(960);
  sys(960);
  ASSERT_TRUE(tick(0ms));
  m = core_->next_marks({960, 0});
  EXPECT_EQ(m.mic, 960u + 960u);
  EXPECT_EQ(m.sys, 0u) << "no system audio: its side never holds the mixer back";
}

// The mixer thread against two capture sides that push a frame each: when the system audio falls
// silent, the microphone alone has to keep waking it so that its frames go out padded instead of
// piling up in the accumulator.
TEST_F(Mixer, ThreadKeepsCuttingFramesWhenTheSystemAudioFallsSilent) {
  auto [ev_tx, ev_rx] = quern::make_channel<hud_ipc::Event>(256);
  // Room for 200 frames, so the mixer never has to wait for the test, which reads them only after
  // the last push.
  auto [pcm_tx, pcm_rx] = quern::make_channel<quern::PcmFrame>(200);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // With a starve time of 1 ms, a missing side is padded almost at once.
  MixerInputs in{AudioConfig{std::nullopt, 48000, 20, 1, CaptureMode::StereoMicSck},
                 mic_,
                 sys_,
                 stats_,
                 std::move(pcm_tx),
                 std::move(ev_tx),
                 stop,
                 mic_muted_,
                 sys_muted_};
  std::thread mixer([in = std::move(in)]() mutable { mixer_loop(std::move(in)); });
  constexpr int kBoth = 10, kMicAlone = 40;
  for (int i = 0; i < kBoth + kMicAlone; ++i) {
    mic(960);
    // The samples must be in the ring before they are announced, or the mixer could wake and find
    // nothing.
    wake_mixer(*stats_, CaptureSide::mic, 960);
    if (i < kBoth) {
      sys(960);
      wake_mixer(*stats_, CaptureSide::sys, 960);
    }
    std::this_thread::sleep_for(10ms);
  }
  // The backlog left when the pushes end goes out at the mixer's poll, a frame every 250 ms.
  int frames = 0;
  while (pcm_rx.blocking_receive_for(1500ms)) ++frames;
  // Left to its own poll, the mixer would have found 25 frames waiting and kept only four of them.
  EXPECT_GE(frames, kBoth + kMicAlone - 4);
  // Up to four frames' worth may be lost, the same margin as for the frames counted above.
  EXPECT_LE(stats_->mic_accum_drops.load(), 960u * 4);
  // The checks before this are EXPECTs, so a failing one still gets here; returning with the
  // thread unjoined would end the whole test program.
  stop->store(true);
  mixer.join();
}

}  // namespace
