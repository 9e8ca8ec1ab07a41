#include "hud_daemon/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <thread>

#include "hud_daemon/bridge.hpp"
#include "hud_log/capture.hpp"
#include "hud_log/log.hpp"
#include "platform_audio/fake_audio.hpp"

namespace {

namespace asio = boost::asio;
namespace fake = platform_audio::fake;
using namespace hud_daemon;
using namespace std::chrono_literals;

using hud_log::testing::capture_log;
using hud_log::testing::g_log;
using hud_log::testing::g_log_m;
using hud_log::testing::log_count;

// What the stand-in transport saw.
struct TransportProbe {
  // The counters and flags are atomic because the transport writes them on an io thread while the
  // test polls them.
  std::atomic<int> runs{0};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> last_seq{0};
  std::atomic<bool> saw_stop{false};
  std::atomic<int> linger_ms{0};  // keeps running this long after the stop
  std::string url;
  // Guards url, which is a string and cannot be atomic.
  std::mutex m;
};

// A transport that drains the send ring, as the real one does, until the stop; then lingers.
TransportEntry stand_in(std::shared_ptr<TransportProbe> probe) {
  // The coroutine reaches probe through the closure, since captures are not copied into the
  // coroutine frame; the entry must therefore outlive a running transport. The parameters are
  // taken by value and live in the frame.
  return [probe](hud_transport::TransportConfig cfg, std::shared_ptr<quern::FrameRing> ring,
                 std::shared_ptr<hud_transport::TransportStats> stats, std::shared_ptr<quern::StopSignal> stop,
                 std::shared_ptr<quern::RingSignal> signal, hud_transport::EventSender events) -> asio::awaitable<void> {
    {
      // The lock has its own block so that it is released before the first co_await; the coroutine
      // may resume on another thread, and a mutex must be unlocked by the thread that locked it.
      std::lock_guard lk(probe->m);
      probe->url = cfg.url;
    }
    ++probe->runs;
    stats->ws_connect_count.fetch_add(1);
    hud_transport::TransportEvent connected = hud_transport::WsStatus{hud_transport::WsStatus::State::connected, cfg.url};
    auto send = events(std::move(connected));  // no temporaries inside a co_await with g++ 12
    co_await std::move(send);
    // Wakes on a signal, on the stop or after 250 ms. A timeout drains the ring as well, so a
    // frame without a signal waits at most that long. On a stop the loop ends without another
    // drain.
    while (co_await signal->wait_until(quern::Clock::now() + 250ms, stop.get()) != quern::RingSignal::Wake::stop) {
      while (auto f = hud_transport::take_frame(*ring, *stats)) {
        probe->last_seq = f->seq;
        ++probe->frames;
      }
    }
    probe->saw_stop = true;
    // With the default linger of 0 the timer has already expired, and the transport ends right
    // after the stop.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(probe->linger_ms.load()));
    co_await t.async_wait(asio::use_awaitable);
  };
}

// Holds the io_context, its threads, the event channel and the fakes for one test. A test calls
// make() first, since control_ is empty until then.
class SessionTest : public ::testing::Test {
 protected:
  // The log sink and its buffer are global, so they are set and emptied here; otherwise log counts
  // would include lines from earlier tests.
  void SetUp() override {
    hud_log::init(hud_log::Filter{}, hud_log::Color::off);
    hud_log::set_sink(&capture_log);
    {
      std::lock_guard lk(g_log_m);
      g_log.clear();
    }
    // Two threads serve the coroutines, so the transport can go on while the test thread is
    // blocked in stop(). The work guard keeps run() from returning while there is nothing to do.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto [tx, rx] = quern::make_channel<hud_ipc::Event>(256);
    events_ = std::move(tx);
    rx_ = std::move(rx);
  }
  // The order matters. The control goes first, while the io threads can still finish its work;
  // io_.stop() then makes run() return even if a coroutine such as the heartbeat is still looping,
  // so the joins end. The sink is removed last because those threads may log until they are
  // joined.
  void TearDown() override {
    control_.reset();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    hud_log::set_sink(nullptr);
  }

  // Builds the control under test from an environment and two capture scripts. It may be called
  // again within a test, and then replaces the fakes and the control.
  void make(std::map<std::string, std::string, std::less<>> env, fake::MicScript mic = fake::steady_mic(),
            fake::SystemScript sys = fake::steady_system(), std::chrono::milliseconds sck_limit = 10s) {
    // The fixture keeps its own references to the fakes, so the stream counts can still be read
    // after a session has let go of them.
    mic_ = std::make_shared<fake::FakeAudioInputHost>(std::move(mic));
    sys_ = std::make_shared<fake::FakeSystemAudioCapture>(std::move(sys));
    SessionDeps deps{io_.get_executor(), {mic_, sys_}, stand_in(probe_),
                     [env = std::move(env)](std::string_view n) -> std::optional<std::string> {
                       // The map compares with std::less<>, which lets find take the string_view
                       // without building a string.
                       auto it = env.find(n);
                       if (it == env.end()) return std::nullopt;
                       return it->second;
                     },
                     events_};
    deps.sck_first_start_limit = sck_limit;
    control_.emplace(std::move(deps));
  }

  // The next event that a client of the session acts on (state, errors, the start report),
  // skipping the mixer's and the capture's reports; "" when none comes within 5 s.
  std::string next_state_event() {
    for (;;) {
      auto e = rx_.blocking_receive_for(5s);
      if (!e) return "";
      const auto text = hud_ipc::encode_event(*e);
      if (text.find(R"("type":"sidecar_state")") != std::string::npos ||
          text.find(R"("type":"error")") != std::string::npos || text.find(R"("state":"started")") != std::string::npos)
        return text;
    }
  }
  // Takes what is queued at this moment without waiting. The events are removed, so a later
  // next_state_event() will not see them.
  std::vector<std::string> all_events() {
    std::vector<std::string> out;
    while (auto e = rx_.try_receive()) out.push_back(hud_ipc::encode_event(*e));
    return out;
  }

  static constexpr const char* kActive = R"({"type":"sidecar_state","state":"active"})";
  static constexpr const char* kIdle = R"({"type":"sidecar_state","state":"idle"})";
  static constexpr const char* kStarted = R"({"type":"audio_status","state":"started","sample_rate":48000})";
  const std::map<std::string, std::string, std::less<>> url_ = {{"SVC_ZARN_WS_URL", "ws://127.0.0.1:9/x"}};

  // Declared ahead of the guard and the control, which are built on it, so that it is destroyed
  // after them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  quern::Sender<hud_ipc::Event> events_;
  quern::Receiver<hud_ipc::Event> rx_;
  std::shared_ptr<TransportProbe> probe_ = std::make_shared<TransportProbe>();
  std::shared_ptr<fake::FakeAudioInputHost> mic_;
  std::shared_ptr<fake::FakeSystemAudioCapture> sys_;
  std::optional<SessionControl> control_;
};

TEST_F(SessionTest, StartStreamsFramesAndStopLeavesNoCaptureRunning) {
  make(url_);
  control_->start();
  EXPECT_EQ(next_state_event(), kActive);
  EXPECT_EQ(next_state_event(), kStarted);
  EXPECT_EQ(log_count("session started mic_muted=false sys_muted=false"), 1);
  // Polls for up to 5 s instead of sleeping for a fixed time, so the test goes on as soon as five
  // frames have arrived.
  for (int i = 0; i < 500 && probe_->frames < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(probe_->frames.load(), 5u);
  EXPECT_EQ(probe_->last_seq.load() + 1, probe_->frames.load());  // seq from 0, no gaps, nothing dropped
  EXPECT_EQ(probe_->url, "ws://127.0.0.1:9/x");
  EXPECT_EQ(mic_->live_streams(), 1);
  EXPECT_EQ(sys_->live_streams(), 1);

  control_->stop();
  EXPECT_EQ(next_state_event(), kIdle);
  EXPECT_TRUE(probe_->saw_stop);
  EXPECT_EQ(mic_->live_streams(), 0);  // joined before "idle"
  EXPECT_EQ(sys_->live_streams(), 0);
  EXPECT_EQ(log_count("session stopped"), 1);
}

TEST_F(SessionTest, SecondStartOnlyReEmitsTheState) {
  make(url_);
  control_->start();
  control_->start();
  control_->stop();
  // Every event a client acts on, in order: the second start adds "active" and no "started".
  std::vector<std::string> seen;
  // Reads up to the first idle state. An empty string means that 5 s passed without an event, and
  // the break then lets the comparison fail instead of looping on.
  while (seen.empty() || seen.back() != kIdle) {
    auto e = next_state_event();
    if (e.empty()) break;
    seen.push_back(std::move(e));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{kActive, kStarted, kActive, kIdle}));
  EXPECT_EQ(log_count("start: already active — re-emitting state for OD resync"), 1);
  EXPECT_EQ(probe_->runs.load(), 1);  // "stop" waited for the one transport to end
}

TEST_F(SessionTest, StopWithoutSessionStillReportsIdle) {
  make(url_);
  control_->stop();
  EXPECT_EQ(next_state_event(), kIdle);
  EXPECT_EQ(log_count("session stopped"), 1);
}

TEST_F(SessionTest, EveryStartFailureIsReportedAndLeavesNothingRunning) {
  auto no_mic = fake::steady_mic();
  no_mic.default_device.reset();
  fake::SystemScript denied;
  denied.starts = {{.error = platform_audio::SystemAudioError{platform_audio::SystemAudioError::Kind::permission_denied, -3801, "x"}}};
  fake::SystemScript hangs;
  hangs.starts = {{.hang = true}};
  // Adds settings to the valid URL, so that the case fails on the extra setting and not on a
  // missing URL. insert keeps the existing value if a key is already there.
  auto with = [&](std::map<std::string, std::string, std::less<>> extra) {
    auto e = url_;
    e.insert(extra.begin(), extra.end());
    return e;
  };
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    fake::MicScript mic;
    fake::SystemScript sys;
    std::string message;
    std::string logged;
  };
  // The cases fail at successive points: a missing URL, a frame length of 0 outside 1 to 100, no
  // input device, a refused system capture and one that does not answer.
  const Case cases[] = {
      {{}, fake::steady_mic(), fake::steady_system(), "SVC_ZARN_WS_URL is required (no localhost fallback in release)",
       "Custom { kind: NotFound"},
      {with({{"SVC_AUDIO_FRAME_MS", "0"}}), fake::steady_mic(), fake::steady_system(),
       "config invalid: frame_ms must be in 1..=100 (got 0)", "Custom { kind: Other"},
      {url_, no_mic, fake::steady_system(), "no default input device available", "session start failed"},
      {url_, fake::steady_mic(), denied, "Screen Recording permission denied (macOS TCC)", "session start failed"},
      {url_, fake::steady_mic(), hangs, "system-audio: initial start timed out (TCC prompt hung?)", "session start failed"},
  };
  for (const auto& c : cases) {
    // The 300 ms limit is there for the hanging case, which would otherwise take the default of 10
    // s to fail.
    make(c.env, c.mic, c.sys, 300ms);
    control_->start();
    EXPECT_EQ(next_state_event(), R"({"type":"error","component":"audio","message":"start failed: )" + c.message + R"("})");
    // The error was the first state event and idle is the next, so a failed start does not
    // announce active in between.
    EXPECT_EQ(next_state_event(), kIdle);
    // The log is not cleared between cases and three of them share a text, so the count can only
    // be checked as at least 1.
    EXPECT_GE(log_count(c.logged), 1) << c.message;
    EXPECT_EQ(mic_->live_streams(), 0) << c.message;
    // Still 0 after the last case: the transport is not launched when a capture fails to start.
    EXPECT_EQ(probe_->runs.load(), 0) << c.message;
    control_.reset();
  }
}

TEST_F(SessionTest, MicOnlyStartsNoSystemAudio) {
  auto env = url_;
  env["SVC_AUDIO_MODE"] = "mic_only";
  make(env);
  control_->start();
  EXPECT_EQ(next_state_event(), kActive);
  EXPECT_EQ(next_state_event(), kStarted);
  EXPECT_EQ(sys_->starts(), 0);
  control_->stop();
  EXPECT_EQ(next_state_event(), kIdle);
}

TEST_F(SessionTest, MuteIsRememberedAcrossSessionsAndUnknownChannelsAreIgnored) {
  make(url_);
  // Muting works without a session and emits no event. Channel 0 is the microphone, as the start
  // line below shows; channel 2 is refused with a log line.
  control_->mute(0, true);
  control_->mute(2, true);
  EXPECT_EQ(log_count("mute: unknown channel — ignoring other=2"), 1);
  EXPECT_TRUE(all_events().empty());
  control_->start();
  EXPECT_EQ(next_state_event(), kActive);
  EXPECT_EQ(log_count("session started mic_muted=true sys_muted=false"), 1);
  control_->stop();
  next_state_event();
  control_->start();
  next_state_event();
  // The log keeps the line of the first session, so 2 means that the second one started with the
  // same mute state, without a new mute command.
  EXPECT_EQ(log_count("session started mic_muted=true sys_muted=false"), 2);
  control_->stop();
}

TEST_F(SessionTest, StopWaitsForTheTransportOnlyUpToTheCloseTimeout) {
  auto env = url_;
  env["SVC_ZARN_CLOSE_TIMEOUT_MS"] = "100";
  make(env);
  // The transport would run on for 5 s after the stop, far beyond the 100 ms close timeout. The
  // lower bound below shows that stop() did wait, the upper one that it gave up before the
  // transport ended.
  probe_->linger_ms = 5000;
  control_->start();
  EXPECT_EQ(next_state_event(), kActive);
  EXPECT_EQ(next_state_event(), kStarted);
  const auto t0 = std::chrono::steady_clock::now();
  control_->stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(next_state_event(), kIdle);
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);
}

TEST_F(SessionTest, ShutdownEndsCaptureWithoutStoppingTheTransportOrReportingIdle) {
  make(url_);
  control_->start();
  next_state_event();
  next_state_event();
  // Unlike stop(), this ends the captures but leaves the transport's stop signal unset, so the
  // transport is still waiting when the checks run.
  control_->end_for_shutdown();
  EXPECT_EQ(mic_->live_streams(), 0);
  EXPECT_EQ(sys_->live_streams(), 0);
  EXPECT_FALSE(probe_->saw_stop);
  for (const auto& e : all_events()) EXPECT_NE(e, kIdle);
}

TEST_F(SessionTest, HeartbeatReportsOnlyWhileASessionExists) {
  make(url_);
  asio::co_spawn(io_, heartbeat_task(20ms, control_->slot(), events_), asio::detached);
  std::this_thread::sleep_for(100ms);
  // Counts the reports since the last call, because all_events() empties the queue. That is why
  // the loop below adds the results up.
  auto metrics = [&] {
    int n = 0;
    for (const auto& e : all_events()) n += e.find("audio_metrics") != std::string::npos;
    return n;
  };
  EXPECT_EQ(metrics(), 0);
  control_->start();
  int seen = 0;
  for (int i = 0; i < 500 && seen < 3; ++i) {
    std::this_thread::sleep_for(10ms);
    seen += metrics();
  }
  EXPECT_GE(seen, 3);
  control_->stop();
  // Lets a report already under way arrive and throws it away, so that the 100 ms that follow,
  // about five periods, must be silent.
  std::this_thread::sleep_for(50ms);
  all_events();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(metrics(), 0);
}

quern::PcmFrame frame(std::uint64_t seq) { return {quern::SharedBytes(std::vector<std::uint8_t>(8)), seq, 0}; }

TEST(Bridge, FullRingKeepsTheNewestFramesAndCountsEachDrop) {
  quern::FrameRing ring(512);
  hud_transport::TransportStats stats;
  // 600 frames into 512 slots push out the 88 oldest, numbers 0 to 87, so the first one left is
  // 88. The push returns true even when it had to drop an older frame.
  for (std::uint64_t i = 0; i < 600; ++i) EXPECT_TRUE(push_keeping_newest(ring, stats, frame(i)));
  EXPECT_EQ(stats.dropped_frames.load(), 88u);
  EXPECT_EQ(stats.ring_occupancy.load(), 512u);
  EXPECT_EQ(ring.pop()->seq, 88u);
}

// The transport (through the very take it uses in production) empties the ring while the bridge
// finds it full: a drop is counted only for a frame really taken, and the occupancy never wraps
// below zero.
TEST(Bridge, RacingTransportNeverMakesTheCountsLie) {
  // With only 8 slots the ring is full often, which brings the two threads into the contested path
  // again and again.
  quern::FrameRing ring(8);
  hud_transport::TransportStats stats;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> taken{0};
  std::atomic<std::uint32_t> max_seen{0};
  std::thread transport([&] {
    // Goes on after done until the ring is empty, so that no frame is left out of the final sum.
    while (!done.load() || ring.len() > 0) {
      if (hud_transport::take_frame(ring, stats)) ++taken;
      // A separate load and store are enough here, because this thread is the only writer of
      // max_seen.
      max_seen = std::max(max_seen.load(), stats.ring_occupancy.load());
    }
  });
  constexpr std::uint64_t kFrames = 100'000;
  std::uint64_t refused = 0;
  // Adds 1 for each frame that was not accepted. Every frame is then either taken, dropped or
  // refused, and the three counts must add up to 100,000.
  for (std::uint64_t i = 0; i < kFrames; ++i) refused += !push_keeping_newest(ring, stats, frame(i));
  done = true;
  transport.join();
  EXPECT_EQ(taken.load() + stats.dropped_frames.load() + refused, kFrames);
  EXPECT_LE(max_seen.load(), 16u);  // a wrapped counter would read about 4 billion
}

TEST(Bridge, RelaysEveryQueuedFrameBeforeEndingWhenTheMixerStops) {
  asio::io_context io;
  auto [tx, rx] = quern::make_channel<quern::PcmFrame>(200);
  for (std::uint64_t i = 0; i < 150; ++i) ASSERT_TRUE(tx.try_send(frame(i)));
  // Dropping the only sender closes the channel, but the 150 queued frames can still be received;
  // the relay has to pass them on before it sees the end.
  tx = {};  // the mixer has ended
  auto ring = std::make_shared<quern::FrameRing>(512);
  auto stats = std::make_shared<hud_transport::TransportStats>();
  auto signal = std::make_shared<quern::RingSignal>();
  // A plain bool is enough, since run_for() runs the coroutine and its completion handler on this
  // thread. It returns early once no work is left, so 2 s is only the upper limit.
  bool ended = false;
  asio::co_spawn(io, relay_pcm_to_ring(std::move(rx), ring, stats, signal), [&](std::exception_ptr) { ended = true; });
  io.run_for(2s);
  EXPECT_TRUE(ended);
  EXPECT_EQ(ring->len(), 150u);
  EXPECT_EQ(stats->ring_occupancy.load(), 150u);
  // Nobody was waiting on the signal, so it must have kept a permit; a transport that starts
  // waiting later is woken at once.
  EXPECT_TRUE(signal->has_permit());
}

}  // namespace
