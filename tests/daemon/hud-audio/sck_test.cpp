/*
 * Checks how captured system audio becomes mono samples in a ring, and how a supervisor thread
 * starts, watches and rebuilds the stream. The buffer tests call SckBufferHandler directly and
 * drain what it pushed. The supervisor tests script a fake capture, run sck_supervisor on its own
 * thread through SckRun, and follow it by the answer to the first start, the event queue, the log
 * and the fake's stream counts. A shared stop flag ends that thread, and it has to be joined
 * before a test checks that the stream was released.
 */
#include "hud_audio/sck.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "capture_fixture.hpp"
#include "platform_audio/fake_audio.hpp"

namespace {

using namespace hud_audio;
using namespace std::chrono_literals;
namespace audio = platform_audio;
namespace fake = platform_audio::fake;

TEST(SckErrors, PermissionDeniedAndFrameworkCodes) {
  EXPECT_EQ(
      audio_error_from_system({platform_audio::SystemAudioError::Kind::permission_denied, -3801, "declined"}).display(),
      "Screen Recording permission denied (macOS TCC)");
  EXPECT_EQ(audio_error_from_system({platform_audio::SystemAudioError::Kind::other, -3802, "X"}).display(),
            "system-audio: code=-3802 X");
}

TEST(SckBackoff, DoublesUpToThirtySeconds) {
  std::vector<long> seen;
  // The size is tested before each push, so eight waits are recorded. Doubling 16 s would give 32
  // s, which is cut to 30 s and then stays there.
  for (auto d = std::chrono::milliseconds(1000); seen.size() < 8; d = next_backoff(d)) seen.push_back(d.count() / 1000);
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

struct Buffer {
  std::vector<float> samples;
  std::optional<platform_audio::SystemAudioFormat> format;
};

TEST(SckBuffers, TakesChannelZeroOfInterleavedOrPlanarData) {
  // 960 floats are 3840 bytes, or 480 stereo frames. Even indices hold i/1000 and odd ones -1, so
  // a sample tells which index it was taken from.
  std::vector<float> stereo(960);
  for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = i % 2 ? -1.0f : static_cast<float>(i) / 1000.0f;
  struct Case {
    const char* name;
    platform_audio::SystemAudioFormat format;
    float first, second, last;
  };
  // Interleaved data yields every second float, so the second sample is index 2 (0.002) and the
  // last is index 958 (0.958). Planar data yields the first 480 floats as they lie, so the second
  // and last samples are indices 1 and 479, both odd and therefore -1.
  const Case cases[] = {
      {"interleaved", {2, true, 48000, 32}, 0.0f, 0.002f, 0.958f},
      {"planar", {2, false, 48000, 32}, 0.0f, -1.0f, -1.0f},
  };
  for (const auto& c : cases) {
    capture_test::SessionBits s;
    // Each case needs its own format cache, because a cached layout from the first case would be
    // applied to the second.
    SckBufferHandler h(s.ring, s.stats, std::make_shared<SckFormatCache>());
    h.on_buffer({reinterpret_cast<const std::byte*>(stereo.data()), 3840, c.format});
    const auto got = s.drain();
    ASSERT_EQ(got.size(), 480u) << c.name;
    EXPECT_FLOAT_EQ(got[0], c.first) << c.name;
    EXPECT_FLOAT_EQ(got[1], c.second) << c.name;
    EXPECT_FLOAT_EQ(got[479], c.last) << c.name;
  }
}

TEST(SckBuffers, FormatIsReadOnceAndUnreadableBuffersAreCountedOrDropped) {
  capture_test::LogCapture log;
  capture_test::SessionBits s;
  auto cache = std::make_shared<SckFormatCache>();
  SckBufferHandler h(s.ring, s.stats, cache);
  std::vector<float> data(960, 0.5f);
  const auto* bytes = reinterpret_cast<const std::byte*>(data.data());
  auto& st = sck_callback_stats();
  // These counters are shared by the whole process and other tests may have moved them, so the
  // checks below use the difference from here.
  const auto no_data0 = st.no_data_buffer.load(), zero0 = st.zero_length.load();

  h.on_buffer({bytes, 3840, platform_audio::SystemAudioFormat{2, true, 48000, 32}});
  h.on_buffer({bytes, 3840, std::nullopt});  // the cached format still applies
  // Two stereo buffers of 960 floats give 480 samples each. Had the second been read without the
  // cached format, as mono, the sum would be 1440.
  EXPECT_EQ(s.drain().size(), 960u);
  EXPECT_EQ(log.count("sck delivered audio format"), 1);
  EXPECT_EQ(log.count("sck ignored setChannelCount(1) — taking channel 0 only channels=2"), 1);

  EXPECT_EQ(s.stats->sys_pushed.load(), 960u);  // what the mixer's wake is reckoned from
  h.on_buffer({bytes, 2, std::nullopt});        // not whole samples: dropped without a counter
  EXPECT_TRUE(s.drain().empty());
  // The null buffer also has length 0 but is counted once, as having no data; the zero-length
  // counter moves only for the call with a real pointer.
  h.on_buffer({nullptr, 0, std::nullopt});
  EXPECT_EQ(s.stats->sys_pushed.load(), 960u);  // a buffer without data counts for nothing
  h.on_buffer({bytes, 0, std::nullopt});
  EXPECT_EQ(st.no_data_buffer.load() - no_data0, 1u);
  EXPECT_EQ(st.zero_length.load() - zero0, 1u);
}

// Short limits keep the supervisor tests quick. From 20 ms the backoff can double twice, to 40 and
// 80 ms, before it reaches its cap.
SckTimings fast() {
  SckTimings t;
  t.start_limit = 500ms;
  t.stop_limit = 200ms;
  t.watch_step = 5ms;
  t.backoff_step = 5ms;
  t.first_backoff = 20ms;
  t.max_backoff = 80ms;
  return t;
}

// Runs one supervisor on its own thread and keeps the other ends of everything it was given. The
// answer stays empty when the caller chose not to wait or when nothing came within 5 s, so tests
// assert that it is set before they look into it.
struct SckRun {
  capture_test::SessionBits s;
  std::shared_ptr<fake::FakeSystemAudioCapture> capture;
  std::thread thread;
  std::optional<SetupResult> answer;

  explicit SckRun(fake::SystemScript script, SckTimings timings = fast(), bool wait = true)
      : capture(std::make_shared<fake::FakeSystemAudioCapture>(std::move(script))) {
    std::promise<SetupResult> p;
    auto f = p.get_future();
    SckInputs in{capture, std::move(p), s.ring, s.stats, s.events, s.stop, 48000, timings};
    // The inputs hold a promise, which can only be moved; the lambda is mutable so that it can
    // move them on into the supervisor.
    thread = std::thread([in = std::move(in)]() mutable { sck_supervisor(std::move(in)); });
    if (wait && f.wait_for(5s) == std::future_status::ready) answer = f.get();
  }
  // Stop is set before the join, since a supervisor with a healthy stream would otherwise keep
  // watching it and the join would not return. A test that has joined the thread itself is covered
  // by the joinable check.
  ~SckRun() {
    s.stop->store(true);
    if (thread.joinable()) thread.join();
  }
};

// A failure of the very first start is final: it goes back through the promise, the thread returns
// without a stop, and the start count of 1 shows that no retry was made.
TEST(SckSupervisor, FirstStartFailuresEndTheThreadWithTheirError) {
  struct Case {
    platform_audio::SystemAudioError error;
    std::string display;
  };
  const Case cases[] = {
      {{platform_audio::SystemAudioError::Kind::permission_denied, -3801, "declined"},
       "Screen Recording permission denied (macOS TCC)"},
      {{platform_audio::SystemAudioError::Kind::no_source, 0, "no default sink"},
       "system-audio: code=0 no default sink"},
  };
  for (const auto& c : cases) {
    fake::SystemScript script;
    script.starts = {{.error = c.error}};
    SckRun run(script);
    ASSERT_TRUE(run.answer);
    ASSERT_FALSE(*run.answer);
    EXPECT_EQ(run.answer->error().display(), c.display);
    run.thread.join();  // ends by itself
    run.thread = std::thread([] {});
    EXPECT_EQ(run.capture->starts(), 1);
  }
}

TEST(SckSupervisor, AStartThatNeverCompletesTimesOut) {
  fake::SystemScript script;
  script.starts = {{.hang = true}};
  SckRun run(script);
  ASSERT_TRUE(run.answer);
  ASSERT_FALSE(*run.answer);
  // The expected text says 5s although fast() sets a limit of 500 ms, so changing start_limit does
  // not change this string.
  EXPECT_EQ(run.answer->error().display(), "system-audio: startCapture completion never fired (5s)");
}

TEST(SckSupervisor, ADeadStreamIsRebuiltAfterItsBackoffAndRebuildFailuresAreReported) {
  capture_test::LogCapture log;
  fake::SystemScript script = fake::steady_system(0.25f, 10ms);
  // The first stream dies after 40 ms, the second start fails at once, and the third has no fault
  // scripted, so it stays up.
  script.starts = {
      {.die_after = 40ms, .die_code = -3805},
      {.error = platform_audio::SystemAudioError{platform_audio::SystemAudioError::Kind::other, -1, "busy"}},
      {}};
  SckRun run(script);
  ASSERT_TRUE(run.answer && *run.answer);
  const std::vector<std::string> want = {
      R"({"type":"audio_status","state":"sck_ready","sample_rate":48000})",
      R"({"type":"error","component":"audio","message":"sck stream died: code=-3805"})",
      R"({"type":"audio_status","state":"sck_restarting","sample_rate":48000,"delay_sec":0.02})",
      R"({"type":"error","component":"audio","message":"sck rebuild: system-audio: code=-1 busy"})",
      R"({"type":"audio_status","state":"sck_restarted","sample_rate":48000})",
      R"({"type":"audio_status","state":"sck_ready","sample_rate":48000})",
  };
  // Events are compared one after another, so an extra one would fail too. The failed rebuild
  // posts its error but no second sck_restarting, although another backoff follows.
  for (const auto& w : want) EXPECT_EQ(run.s.next_event(), w);
  EXPECT_EQ(run.capture->starts(), 3);
  EXPECT_EQ(log.count("SCK died; will restart backoff=20ms"), 1);
  EXPECT_EQ(log.count("SCK rebuild failed; will keep trying"), 1);
  // Samples flow again after the rebuild.
  run.s.drain();
  // The ring was just emptied, so anything in it now was pushed by the rebuilt stream. The poll
  // gives up after about 5 s.
  for (int i = 0; i < 1000 && run.s.ring->len() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GT(run.s.ring->len(), 0u);
}

TEST(SckSupervisor, StopEndsAWatchedStreamAndReleasesIt) {
  capture_test::LogCapture log;
  SckRun run(fake::steady_system());
  ASSERT_TRUE(run.answer && *run.answer);
  EXPECT_EQ(run.capture->live_streams(), 1);
  run.s.stop->store(true);
  run.thread.join();
  run.thread = std::thread([] {});
  EXPECT_EQ(run.capture->live_streams(), 0);
  EXPECT_EQ(log.count("sck supervisor exiting"), 1);
}

// A dying stream reads ready, then died, then restarting, in that order, even when it dies before
// its start is announced (the session must not be left believing in a stream that is gone); a stop
// during the backoff that follows ends the supervisor at once and quietly.
TEST(SckSupervisor, ADyingStreamIsAnnouncedReadyThenDeadAndStopDuringTheBackoffEndsQuietly) {
  for (auto die_after : {0ms, 10ms}) {
    SCOPED_TRACE(std::to_string(die_after.count()) + " ms");
    capture_test::LogCapture log;
    fake::SystemScript script;
    script.starts = {{.die_after = die_after}, {}};
    auto t = fast();
    // A backoff this long makes the 1 s limit below meaningful: a supervisor that slept through it
    // would hold up the join for 10 s.
    t.first_backoff = 10s;
    auto run = std::make_unique<SckRun>(script, t);
    ASSERT_TRUE(run->answer && *run->answer);
    EXPECT_EQ(run->s.next_event(), R"({"type":"audio_status","state":"sck_ready","sample_rate":48000})");
    EXPECT_EQ(run->s.next_event(), R"({"type":"error","component":"audio","message":"sck stream died: code=-3805"})");
    EXPECT_EQ(run->s.next_event(),
              R"({"type":"audio_status","state":"sck_restarting","sample_rate":48000,"delay_sec":10.0})");
    const auto t0 = std::chrono::steady_clock::now();
    // Destroying the run sets stop and joins the thread, so the time measured is how long the
    // supervisor takes to leave its backoff.
    run.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(log.count("sck supervisor exiting"), 0);
  }
}

TEST(SckSupervisor, AStartThatCompletesAfterTheSessionGaveUpIsReleasedWithoutAnnouncement) {
  fake::SystemScript script = fake::steady_system();
  script.starts = {{.delay = 150ms}};
  SckRun run(script, fast(), /*wait=*/false);
  // Waits until the start has been requested, so that the stop falls into the 150 ms before it
  // completes rather than ahead of the request.
  for (int i = 0; i < 400 && run.capture->starts() == 0; ++i) std::this_thread::sleep_for(1ms);
  run.s.stop->store(true);  // what the session does when its wait for the first start runs out
  run.thread.join();
  EXPECT_EQ(run.capture->starts(), 1);
  EXPECT_EQ(run.capture->live_streams(), 0);
  EXPECT_FALSE(run.s.events_rx.try_receive());
}

}  // namespace
