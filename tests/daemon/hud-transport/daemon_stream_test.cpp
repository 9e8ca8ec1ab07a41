// The real sonavoxd, capturing from its scripted tones, streaming to the engine peer.
#include <gtest/gtest.h>

#include "engine_peer/engine_peer.hpp"
#include "test_support/daemon_driver.hpp"

namespace {

using namespace std::chrono_literals;
using engine_peer::Connection;
using engine_peer::EnginePeer;
using test_support::DaemonDriver;

// Runs the daemon as its own process through one session, from start to stop, then compares what
// the peer recorded. Each wait has a limit of 10 seconds, so a hang ends as a failure.
TEST(SonavoxdStream, StreamsASessionAndSaysAudioStopBeforeIdle) {
  auto peer = EnginePeer::start();
  ASSERT_TRUE(peer.has_value()) << peer.error();
  auto daemon = DaemonDriver::start(
      SONAVOXD_PATH, {{{"SVC_ZARN_WS_URL", (*peer)->url()}, {"SVC_ZARN_WS_TOKEN", "run-token"}, {"NO_COLOR", "1"}}});
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  auto& d = **daemon;
  ASSERT_TRUE(d.wait_for_event(R"("state":"idle")", 10s));

  ASSERT_TRUE(d.send(R"({"cmd":"start"})"));
  ASSERT_TRUE(d.wait_for_event(R"("state":"active")", 10s));
  ASSERT_TRUE(d.wait_for_event(R"("type":"zarn_ws_status","state":"connected")", 10s));
  // Marks fall on multiples of 50, so waiting for 60 frames leaves room for at least one before
  // the stop.
  ASSERT_TRUE((*peer)->wait_until(
      [](const std::vector<Connection>& cs) { return !cs.empty() && frames_of(cs[0]).size() >= 60; }, 10s));

  ASSERT_TRUE(d.send(R"({"cmd":"stop"})"));
  ASSERT_TRUE(d.wait_for_event(R"("state":"idle")", 10s));
  // "idle" follows the end of the transport, whose closing handshake the peer answered after it
  // had recorded everything before it.
  const Connection c = (*peer)->connections().at(0);
  EXPECT_EQ(c.target, "/ws?role=sidecar&token=run-token");
  const auto texts = texts_of(c);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), R"({"encoding":"linear16","sample_rate":48000,"type":"audio.start"})");
  EXPECT_EQ(texts.back(), R"({"reason":"session_stopped","type":"audio.stop"})");
  EXPECT_TRUE(c.close_frame_received);

  const auto frames = frames_of(c);
  // Frames before the first mark are not counted against anything, because there is no earlier
  // mark to measure from.
  std::optional<std::uint64_t> last_mark;
  std::size_t since_mark = 0;
  for (const auto& f : frames) {
    EXPECT_EQ(f.size, 3840u);
    if (f.seq) {
      EXPECT_EQ(*f.seq % 50, 0u);
      if (last_mark) {
        // A marked frame counts towards the stretch it opens. With marks 50 and 100, frame 50
        // resets the count and makes it 1, frames 51 to 99 bring it to 50, and 100 - 50 matches. A
        // frame lost in between would leave it short.
        EXPECT_EQ(since_mark, *f.seq - *last_mark) << "frames between the marks " << *last_mark << " and " << *f.seq;
      }
      last_mark = f.seq;
      since_mark = 0;
    }
    ++since_mark;
  }
  // Without this, a session with no marks at all would pass the loop.
  EXPECT_TRUE(last_mark.has_value());

  // The answer shows that the daemon outlives its session, and the connection count is read only
  // after it.
  ASSERT_TRUE(d.send(R"({"cmd":"ping"})"));
  ASSERT_TRUE(d.wait_for_event(R"("type":"pong")", 10s));
  EXPECT_EQ((*peer)->tcp_accepts(), 1u) << "nothing reconnects after the stop";
}

}  // namespace
