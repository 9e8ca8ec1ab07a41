/*
 * Runs the whole transport task over local sockets against a scripted engine peer and checks both
 * ends: what the peer received, and which events, counters and log lines the task produced. Most
 * tests start a peer, start a TransportRun on its URL and wait for the hello text, which shows
 * that the connection is up, before they push audio or make the peer act. Log checks depend on the
 * capture that each TransportRun clears, so runs follow one another and do not overlap.
 */
#include "hud_transport/transport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <variant>

#include "engine_peer/engine_peer.hpp"
#include "test_support/temp_dir.hpp"
#include "transport_fixture.hpp"

namespace hud_transport {
namespace {

using namespace std::chrono_literals;
using engine_peer::Connection;
using engine_peer::EnginePeer;
using engine_peer::Mode;
using testing::count_errors;
using testing::count_state;
using testing::LogCapture;
using testing::now_ms;
using testing::TransportRun;

std::unique_ptr<EnginePeer> start_peer(engine_peer::PeerOptions options = {}) {
  auto peer = EnginePeer::start(std::move(options));
  // The streamed peer.error() is evaluated only when the expectation fails, so it is not read from
  // a result that holds a value.
  EXPECT_TRUE(peer.has_value()) << peer.error();
  return std::move(*peer);
}

// Backoff steps of 10 to 40 ms let a retry happen well within a test's 5 s waits, and the connect
// limit of 3 s also runs out before they do.
TransportConfig quick_config(std::string url) {
  TransportConfig config;
  config.url = std::move(url);
  config.connect_timeout_ms = 3000;
  config.reconnect_min_ms = 10;
  config.reconnect_max_ms = 40;
  return config;
}

auto connections_at_least(std::size_t n) {
  return [n](const std::vector<Connection>& cs) { return cs.size() >= n; };
}

// Looks at the newest connection only, so after a reconnect the count starts again from that
// connection's frames.
auto frames_at_least(std::size_t n) {
  return [n](const std::vector<Connection>& cs) { return !cs.empty() && frames_of(cs.back()).size() >= n; };
}

// Also bound to the newest connection: after a reconnect it holds only once the new connection has
// received the text.
auto texts_include(std::string text) {
  return [text](const std::vector<Connection>& cs) {
    if (cs.empty()) return false;
    auto texts = texts_of(cs.back());
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
}

// Compared as whole strings, so the order of the keys and the absence of spaces are part of what
// is checked.
const std::string kHello = R"({"encoding":"linear16","sample_rate":48000,"type":"audio.start"})";
const std::string kStop = R"({"reason":"session_stopped","type":"audio.stop"})";

TEST(Transport, StreamsHelloMarkedFramesAndStopsCleanly) {
  auto peer = start_peer();
  TransportRun run;
  auto config = quick_config(peer->url());
  config.token = "s3cret";
  run.start(config);
  // Frames pushed before the connection is up would go through the flush at connect, and its carry
  // frame is sent unmarked. Waiting here is what lets seq 0 get its mark.
  ASSERT_TRUE(peer->wait_until(texts_include(kHello), 5s));

  const std::int64_t t0 = now_ms();
  for (std::uint64_t seq = 0; seq < 120; ++seq) run.push_frame(seq, t0 + static_cast<std::int64_t>(seq));
  ASSERT_TRUE(peer->wait_until(frames_at_least(120), 5s));
  run.stop->raise();
  ASSERT_TRUE(run.wait_finished());
  // The task's end on this side does not mean that the peer has read everything yet, so its view
  // of the connection is awaited separately.
  ASSERT_TRUE(peer->wait_until([](auto& cs) { return cs.back().ended; }, 5s));

  const Connection c = peer->connections().at(0);
  EXPECT_EQ(c.target, "/ws?role=sidecar&token=s3cret");
  const auto texts = texts_of(c);
  // The hello, three marks and the stop make five.
  ASSERT_GE(texts.size(), 5u);
  EXPECT_EQ(texts.front(), kHello);
  EXPECT_EQ(texts.back(), kStop);
  EXPECT_TRUE(c.close_frame_received);

  const auto frames = frames_of(c);
  ASSERT_EQ(frames.size(), 120u);
  std::vector<std::uint64_t> marked;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].size, TransportRun::kFrameBytes);
    if (frames[i].seq) {
      marked.push_back(*frames[i].seq);
      // A mark names the frame right after it: with frames in order, its index is its seq.
      EXPECT_EQ(*frames[i].seq, i);
      EXPECT_EQ(*frames[i].captured_at, t0 + static_cast<std::int64_t>(i));
    }
  }
  // The configuration leaves mark_every_n at its default, which gives a mark on every 50th frame:
  // 120 frames have marks at 0, 50 and 100.
  EXPECT_EQ(marked, (std::vector<std::uint64_t>{0, 50, 100}));

  const auto events = run.events();
  ASSERT_EQ(events.size(), 2u);
  // The peer saw the real token in the request target, while the URL in the event carries *** in
  // its place.
  const std::string shown = "ws://127.0.0.1:" + std::to_string(peer->port()) + "/ws?role=sidecar&token=***";
  EXPECT_EQ(events[0], TransportEvent(WsStatus{WsStatus::State::connected, shown}));
  EXPECT_EQ(events[1], TransportEvent(WsStatus{WsStatus::State::disconnected, std::nullopt}));
  EXPECT_EQ(run.stats->ws_connect_count.load(), 1u);
  EXPECT_EQ(run.stats->ring_occupancy.load(), 0u);
  // The token must not reach the log either, at debug level included, which the capture's filter
  // lets through for this module.
  for (auto& line : LogCapture::matching("hud_transport")) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// A failure inside the task is not swallowed: the task ends with it, so that the session's
// completion handler ends the process (as it does for every failed task).
TEST(Transport, AFailureWhileConnectingEndsTheTaskWithIt) {
  auto peer = start_peer();
  TransportRun run;
  // The injected sender throws on whatever event comes first; with an accepting peer that is the
  // "connected" status.
  run.start(quick_config(peer->url()),
            [](const TransportEvent&) { throw std::runtime_error("injected: connect side"); });
  ASSERT_TRUE(run.wait_finished());
  EXPECT_EQ(run.failure(), "injected: connect side");
}

// The same for a failure on the receiving side, which runs as a coroutine of its own beside the
// sending side: the pump passes it on instead of ending as if the engine had closed.
TEST(Transport, AFailureOnTheReceivingSideEndsTheTaskWithIt) {
  auto peer = start_peer();
  TransportRun run;
  run.start(quick_config(peer->url()), [](const TransportEvent& e) {
    if (std::holds_alternative<WsStatus>(e) && std::get<WsStatus>(e).state == WsStatus::State::stt_ready)
      throw std::runtime_error("injected: receiving side");
  });
  // The peer needs an open connection to send on, and the "connected" event has to pass the
  // injected sender unharmed first.
  ASSERT_TRUE(peer->wait_until(texts_include(kHello), 5s));
  ASSERT_TRUE(peer->send_text(R"({"type":"dg_ready"})"));
  ASSERT_TRUE(run.wait_finished());
  EXPECT_EQ(run.failure(), "injected: receiving side");
}

// The bridge counts a frame just after pushing it, so the transport can take a frame that is not
// counted yet: the depth it leaves (and that the "ws send 2s window" line shows) stays at 0
// instead of wrapping to 4294967295.
TEST(Transport, TakingAFrameBeforeTheBridgeCountedItLeavesTheDepthAtZero) {
  auto peer = start_peer();
  TransportRun run;
  run.start(quick_config(peer->url()));
  ASSERT_TRUE(peer->wait_until(texts_include(kHello), 5s));
  for (std::uint64_t seq = 0; seq < 3; ++seq) {
    // Pushes straight into the ring without the fetch_add of push_frame. This makes the race
    // certain: the counter is still 0 when each of the three frames is taken.
    run.ring->push(quern::PcmFrame{quern::SharedBytes(std::vector<std::uint8_t>(8)), seq, now_ms()});
    run.ring_signal->notify_one();
  }
  ASSERT_TRUE(peer->wait_until(frames_at_least(3), 5s));
  EXPECT_EQ(run.stats->ring_occupancy.load(), 0u);
  EXPECT_EQ(run.stats->ws_queue_depth.load(), 0u);
}

TEST(Transport, MarkEveryZeroSendsNoMarks) {
  auto peer = start_peer();
  TransportRun run;
  auto config = quick_config(peer->url());
  config.mark_every_n = 0;
  run.start(config);
  ASSERT_TRUE(peer->wait_until(texts_include(kHello), 5s));
  for (std::uint64_t seq = 0; seq < 60; ++seq) run.push_frame(seq, now_ms());
  // A mark goes out ahead of its frame, so once all 60 frames have arrived, any mark for them
  // would be among the texts as well.
  ASSERT_TRUE(peer->wait_until(frames_at_least(60), 5s));
  EXPECT_EQ(texts_of(peer->connections().at(0)), std::vector<std::string>{kHello});
}

// Frames that waited too long while no connection was up are dropped at connect; the first fresh
// one goes out first and unmarked, the rest follow in order with their marks.
TEST(Transport, FlushesStaleFramesAtConnectAndSendsTheCarryFrameFirst) {
  auto peer = start_peer();
  TransportRun run;
  const std::int64_t now = now_ms();
  // The run has not started yet, so all 20 frames are in the ring when the connection comes up:
  // ten that are 5 s old, then ten fresh ones.
  for (std::uint64_t seq = 0; seq < 10; ++seq) run.push_frame(seq, now - 5000);
  for (std::uint64_t seq = 10; seq < 20; ++seq) run.push_frame(seq, now);
  auto config = quick_config(peer->url());
  // With a mark every 5 frames, seq 10 would be due one as a multiple of 5, so its absence shows
  // that the carry skips marking. The ten frames received are seq 10 to 19, which puts seq 15 at
  // index 5.
  config.mark_every_n = 5;
  run.start(config);
  ASSERT_TRUE(peer->wait_until(frames_at_least(10), 5s));

  const auto frames = frames_of(peer->connections().at(0));
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_FALSE(frames[0].seq.has_value()) << "the carry frame (seq 10) goes without a mark";
  ASSERT_TRUE(frames[5].seq.has_value());
  EXPECT_EQ(*frames[5].seq, 15u);
  EXPECT_EQ(run.stats->stale_flushed.load(), 10u);
  const auto warned = LogCapture::matching("flushed stale audio from send ring on connect");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("flushed=10"), std::string::npos) << warned[0];
  // Ten dropped frames reported as 200 ms means that each counts as 20 ms.
  EXPECT_NE(warned[0].find("dropped_ms=200"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("kept_fresh=true"), std::string::npos) << warned[0];
}

TEST(Transport, PingsOnlyAfterAnIntervalWithEmptyPayloads) {
  auto peer = start_peer();
  TransportRun run;
  auto config = quick_config(peer->url());
  config.ping_interval_ms = 100;
  // Far longer than the test takes, so the grace period cannot close the connection while the
  // pings are being counted.
  config.pong_grace_ms = 5000;
  run.start(config);
  auto pings = [](const Connection& c) {
    std::vector<engine_peer::Message> out;
    for (auto& m : c.messages)
      if (m.kind == engine_peer::Message::Kind::ping) out.push_back(m);
    return out;
  };
  ASSERT_TRUE(peer->wait_until([&](auto& cs) { return !cs.empty() && pings(cs[0]).size() >= 3; }, 5s));
  const Connection c = peer->connections().at(0);
  const auto got = pings(c);
  ASSERT_EQ(c.messages.front().kind, engine_peer::Message::Kind::text);
  // The time runs from the hello to the first ping, in microseconds. The interval is 100 ms; the
  // bound of 80 ms leaves room for delays in when the peer takes in the hello.
  EXPECT_GE(got[0].received_us - c.messages.front().received_us, 80'000) << "first ping came at once";
  for (auto& p : got) EXPECT_EQ(p.size, 0u);
  EXPECT_EQ(count_errors(run.events()), 0u) << "an answering engine is never closed";
}

TEST(Transport, ClosesAnEngineThatAnswersNoPingAndReconnects) {
  auto peer = start_peer({.mode = Mode::silent});
  TransportRun run;
  auto config = quick_config(peer->url());
  config.ping_interval_ms = 50;
  // Longer than two ping intervals, so more than one ping can go unanswered before the connection
  // is given up.
  config.pong_grace_ms = 120;
  run.start(config);
  // Waiting for the second "connected" covers the whole cycle: connect, give up, back off and
  // connect again.
  ASSERT_TRUE(run.wait_events([](auto& es) { return count_state(es, WsStatus::State::connected) >= 2; }));

  const auto events = run.events();
  ASSERT_GE(events.size(), 3u);
  // Giving up on a silent engine is reported as an error and followed by a retry, unlike a close
  // sent by the engine, which ends the task.
  EXPECT_EQ(events[1], TransportEvent(WsError{"connect: Connection closed normally"}));
  const auto warned = LogCapture::matching("no pong within grace");
  ASSERT_FALSE(warned.empty());
  const auto at = warned[0].find("since_pong_ms=");
  ASSERT_NE(at, std::string::npos);
  // "since_pong_ms=" is 14 characters long, and stoll stops at the first character after the
  // digits. The value must be above the grace of 120 ms.
  EXPECT_GT(std::stoll(warned[0].substr(at + 14)), 120);
}

TEST(Transport, ReconnectsWithGrowingBackoffWhileTheEngineRefuses) {
  engine_peer::RefusingPort refusing;
  TransportRun run;
  auto config = quick_config("ws://127.0.0.1:" + std::to_string(refusing.port()) + "/ws?role=sidecar");
  config.reconnect_min_ms = 8;
  config.reconnect_max_ms = 32;
  run.start(config);
  ASSERT_TRUE(run.wait_events([](auto& es) { return count_errors(es) >= 5; }));
  run.stop->raise();
  // Once the task has ended no further event or log line can appear, so the counts below are
  // compared at rest.
  ASSERT_TRUE(run.wait_finished());

  const auto events = run.events();
  for (auto& e : events) {
    ASSERT_TRUE(std::holds_alternative<WsError>(e));
    EXPECT_EQ(std::get<WsError>(e).message, "connect: IO error: Connection refused");
  }
  // The counter goes up for each attempt and not just for successful ones, so with every attempt
  // refused it equals the number of error events.
  EXPECT_EQ(run.stats->ws_connect_count.load(), events.size());
  // The waits: failure 1 in [2, 7], 2 in [4, 15], then capped at [8, 31].
  const auto lines = LogCapture::matching("ws reconnect backoff");
  ASSERT_GE(lines.size(), 5u);
  // The step doubles from the minimum to the maximum, 8, 16, 32, and then stays. Each range runs
  // from a quarter of the step to one below it: 8 gives 2 to 7, 16 gives 4 to 15, 32 gives 8 to
  // 31. The delay varies within it, so only the bounds can be checked.
  const std::pair<int, int> ranges[] = {{2, 7}, {4, 15}, {8, 31}, {8, 31}, {8, 31}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_NE(lines[i].find("failures=" + std::to_string(i + 1)), std::string::npos);
    // 9 is the length of "delay_ms=".
    const int delay = std::stoi(lines[i].substr(lines[i].find("delay_ms=") + 9));
    EXPECT_GE(delay, ranges[i].first);
    EXPECT_LE(delay, ranges[i].second);
  }
}

TEST(Transport, AConnectionDroppedWithoutCloseIsRetriedFromTheFirstBackoffStep) {
  auto peer = start_peer();
  TransportRun run;
  run.start(quick_config(peer->url()));
  ASSERT_TRUE(peer->wait_until(texts_include(kHello), 5s));
  ASSERT_TRUE(peer->drop());
  ASSERT_TRUE(peer->wait_until(connections_at_least(2), 5s));
  // By now the newest connection is the second one, so this waits for a new hello: every
  // connection has to introduce itself again.
  ASSERT_TRUE(peer->wait_until(texts_include(kHello), 5s));

  const auto events = run.events();
  ASSERT_GE(events.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<WsError>(events[1]));
  // Only the prefix is fixed, since the rest of the text depends on how the lost connection shows
  // itself.
  EXPECT_TRUE(std::get<WsError>(events[1]).message.starts_with("connect: ")) << std::get<WsError>(events[1]).message;
  EXPECT_EQ(std::get<WsStatus>(events[2]).state, WsStatus::State::connected);
  const auto lines = LogCapture::matching("ws reconnect backoff");
  // One drop costs one backoff, and it counts as failure 1.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("failures=1"), std::string::npos) << lines[0];
}

TEST(Transport, EngineCloseEndsTheTransportWithoutReconnecting) {
  // The close comes either from the peer's own mode right after the hello or from an explicit
  // command; both must end the task in the same way.
  for (bool after_hello : {false, true}) {
    SCOPED_TRACE(after_hello ? "closed after the hello" : "closed on command");
    auto peer = start_peer({.mode = after_hello ? Mode::close_after_hello : Mode::accept});
    TransportRun run;
    run.start(quick_config(peer->url()));
    ASSERT_TRUE(peer->wait_until(texts_include(kHello), 5s));
    if (!after_hello) {
      ASSERT_TRUE(peer->send_close());
    }
    ASSERT_TRUE(run.wait_finished());
    const auto events = run.events();
    // Exactly two events: a close by the engine is a normal end and brings no WsError.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<WsStatus>(events[0]).state, WsStatus::State::connected);
    EXPECT_EQ(events[1], TransportEvent(WsStatus{WsStatus::State::disconnected, std::nullopt}));
    EXPECT_EQ(run.stats->ws_connect_count.load(), 1u);
    // Counted at the TCP level, so even a second attempt that got no further than the accept would
    // show.
    EXPECT_EQ(peer->tcp_accepts(), 1u);
  }
}

TEST(Transport, ReportsEachKindOfConnectFailure) {
  // Both peers are declared outside the loop, so they outlive each run that connects to them.
  auto http_error = start_peer({.mode = Mode::http_error, .http_status = 403});
  auto stalled = start_peer({.mode = Mode::stall});
  struct Case {
    std::string url;
    std::uint64_t connect_timeout_ms;
    std::string want;
  };
  // The stalled peer takes the connection but does not complete it, so its row gets a limit of 300
  // ms to fail well within the 5 s wait. The "url:" rows fail while the URL is parsed and need no
  // peer. The http scheme parses and is refused at the connect step, hence its different prefix.
  const Case cases[] = {
      {http_error->url(), 3000, "connect: HTTP error: 403 Forbidden"},
      {stalled->url(), 300, "timeout: 300ms"},
      {"/ws?role=sidecar", 3000, "url: relative URL without a base"},
      {"", 3000, "url: relative URL without a base"},
      {"ws://127.0.0.1:99999/ws", 3000, "url: invalid port number"},
      {"http://127.0.0.1:1/ws", 3000, "connect: URL error: URL scheme not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TransportRun run;
    auto config = quick_config(c.url);
    config.connect_timeout_ms = c.connect_timeout_ms;
    run.start(config);
    ASSERT_TRUE(run.wait_events([](auto& es) { return !es.empty(); }));
    // Only the first event is compared, because a failed attempt may be retried and add more
    // events until the run is destroyed.
    EXPECT_EQ(run.events()[0], TransportEvent(WsError{c.want}));
  }
}

TEST(Transport, ForwardsTranscriptAndReadinessAndIgnoresTheRest) {
  auto peer = start_peer();
  TransportRun run;
  run.start(quick_config(peer->url()));
  ASSERT_TRUE(peer->wait_until(texts_include(kHello), 5s));
  // Of these six texts three give an event. An unknown type, text that is not JSON and valid JSON
  // with something after it are passed over. The last text does give an event, so once four events
  // are there, with "connected" the first, the ignored ones before it have been handled too.
  for (const char* text : {R"({"type":"dg_ready"})", R"({"type":"ai_delta","text":"x"})", "not json",
                           R"({"type":"transcript","text":"h\u00e9llo","isFinal":true})", R"({"type":"dg_ready"} x)",
                           R"({"type":"transcript","text":7})"})
    ASSERT_TRUE(peer->send_text(text));
  ASSERT_TRUE(run.wait_events([](auto& es) { return es.size() >= 4; }));
  const auto events = run.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], TransportEvent(WsStatus{WsStatus::State::stt_ready, std::nullopt}));
  // The length is in UTF-8 bytes: the escape decodes to one character of two bytes, so five
  // characters count as 6.
  EXPECT_EQ(events[2], TransportEvent(Transcript{true, 6}));
  // A text that is not a string counts as length 0 and a missing isFinal as false, yet the event
  // is still sent.
  EXPECT_EQ(events[3], TransportEvent(Transcript{false, 0}));
}

TEST(Transport, SecureSocketTrustsTheGivenCaAndRefusesAnUnknownCertificate) {
  // Each attempt loads the system's trusted roots and makes a handshake: seconds under the
  // sanitizers on a loaded machine, where 5 s ran out. The connect limit is raised to match, so
  // that a slow handshake is not taken for a refused one.
  constexpr auto kTls = 20s;
  auto pki = engine_peer::make_test_pki({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(pki.has_value()) << pki.error();
  test_support::TempDir dir("transport-ca");
  test_support::write_file(dir / "ca.pem", pki->ca_cert_pem);
  {
    auto peer = start_peer({.tls = *pki});
    TransportRun run;
    auto config = quick_config(peer->url());
    // The peer's certificate comes from this test CA, which the system's roots do not include, so
    // the connection depends on this setting.
    config.extra_ca_file = dir / "ca.pem";
    config.connect_timeout_ms = 15000;
    run.start(config);
    ASSERT_TRUE(peer->wait_until(texts_include(kHello), kTls));
    run.push_frame(0, now_ms());
    ASSERT_TRUE(peer->wait_until(frames_at_least(1), kTls));
    // No token is configured, so the reported URL equals the peer's own, with nothing masked.
    EXPECT_TRUE(run.events()[0] == TransportEvent(WsStatus{WsStatus::State::connected, peer->url()}));
  }
  {
    auto self_signed = engine_peer::make_self_signed({"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(self_signed.has_value()) << self_signed.error();
    auto peer = start_peer({.tls = *self_signed});
    TransportRun run;
    auto config = quick_config(peer->url());
    // The same CA is given again, but it did not issue this certificate: an extra CA must not make
    // the client accept others.
    config.extra_ca_file = dir / "ca.pem";
    config.connect_timeout_ms = 15000;
    run.start(config);
    ASSERT_TRUE(run.wait_events([](auto& es) { return !es.empty(); }, kTls));
    ASSERT_TRUE(std::holds_alternative<WsError>(run.events()[0]));
    const auto message = std::get<WsError>(run.events()[0]).message;
    EXPECT_TRUE(message.starts_with("connect: TLS error: ")) << message;
    // The handshake fails before the WebSocket upgrade, so the peer has no connection to list.
    EXPECT_EQ(peer->connections().size(), 0u);
  }
}

// A stop raised while a connection is being opened ends the task at once and quietly: it never
// reports "connected" afterwards and never sends audio.
TEST(Transport, StopDuringConnectAbandonsTheAttempt) {
  auto peer = start_peer({.mode = Mode::stall});
  TransportRun run;
  auto config = quick_config(peer->url());
  config.connect_timeout_ms = 30000;
  run.start(config);
  // Polls for at most 500 * 10 ms = 5 s. The stop must come after the TCP accept, or it would end
  // the task before the attempt is under way.
  for (int i = 0; i < 500 && peer->tcp_accepts() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(peer->tcp_accepts(), 1u);
  run.push_frame(0, now_ms());
  run.stop->raise();
  // The connect limit is 30 s, so ending within 2 s can only come from the stop.
  ASSERT_TRUE(run.wait_finished(2s));
  EXPECT_TRUE(run.events().empty());
  // The abandoned attempt still counts, as the counter goes up whether or not the connection
  // succeeds.
  EXPECT_EQ(run.stats->ws_connect_count.load(), 1u);
}

TEST(Transport, MarksTheSocketUnlessDscpIsSwitchedOff) {
  // The match is case-sensitive: "false" and "no" switch the marking off, while "FALSE" leaves it
  // on, as does an unset variable.
  const std::pair<const char*, bool> cases[] = {{nullptr, true}, {"false", false}, {"FALSE", true}, {"no", false}};
  for (auto [value, marked] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    // The environment belongs to the whole process, so it is changed only between runs: the
    // previous run's destructor has joined its threads by now.
    if (value) ::setenv("SVC_DSCP_ENABLED", value, 1);
    else ::unsetenv("SVC_DSCP_ENABLED");
    auto peer = start_peer();
    TransportRun run;
    run.start(quick_config(peer->url()));
    ASSERT_TRUE(peer->wait_until(texts_include(kHello), 5s));
    // The hello has arrived, so the socket has been set up and the line is in the log if it is
    // going to be.
    EXPECT_EQ(LogCapture::matching("dscp EF marked (WMM AC_VO)").size(), marked ? 1u : 0u);
    EXPECT_TRUE(LogCapture::matching("set_tos failed").empty());
  }
  ::unsetenv("SVC_DSCP_ENABLED");
}

}  // namespace
}  // namespace hud_transport
