/*
 * Feeds flush_stale rings of frames with chosen capture stamps, at a fixed clock and a limit of
 * 1000, and checks its result against the stale and occupancy counters. Frames go from the oldest
 * end up to the first fresh one, which is taken out as well and handed back as the carry.
 */
#include "hud_transport/stale_flush.hpp"

#include <gtest/gtest.h>

namespace hud_transport {
namespace {

TEST(FlushStale, DropsFramesOlderThanTheLimitUpToTheFirstFreshOne) {
  constexpr std::int64_t kNow = 1'000'000;
  struct Case {
    const char* name;
    std::vector<std::int64_t> captured_at;
    std::uint64_t want_flushed;
    std::optional<std::uint64_t> want_carry_seq;
  };
  // An age of 1001 is dropped and one of 1000 is kept. The INT64_MIN row has an age that does not
  // fit in 64 bits.
  const Case cases[] = {
      {"empty ring", {}, 0, std::nullopt},
      {"all fresh", {kNow - 10, kNow}, 0, 0},
      {"all stale", {kNow - 5000, kNow - 1001}, 2, std::nullopt},
      {"exactly at the limit is kept", {kNow - 2000, kNow - 1000, kNow - 5000}, 1, 1},
      {"a later stale frame stays queued", {kNow - 3000, kNow, kNow - 3000}, 1, 1},
      {"a stamp from the future is fresh", {kNow + 60'000}, 0, 0},
      {"a stamp at the far past saturates", {INT64_MIN, kNow}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quern::FrameRing ring(8);
    TransportStats stats;
    for (std::size_t i = 0; i < c.captured_at.size(); ++i) {
      ring.push(quern::PcmFrame{quern::SharedBytes(std::vector<std::uint8_t>(4)), i, c.captured_at[i]});
      stats.ring_occupancy.fetch_add(1);
    }
    auto flush = flush_stale(ring, stats, kNow, 1000);
    EXPECT_EQ(flush.flushed, c.want_flushed);
    EXPECT_EQ(stats.stale_flushed.load(), c.want_flushed);
    ASSERT_EQ(flush.carry.has_value(), c.want_carry_seq.has_value());
    if (flush.carry) {
      EXPECT_EQ(flush.carry->seq, *c.want_carry_seq);
    }
    // The carry has left the ring too: of three frames, one flushed and one carried leave 3 - 2 =
    // 1.
    const std::size_t taken = c.want_flushed + (flush.carry ? 1 : 0);
    EXPECT_EQ(stats.ring_occupancy.load(), c.captured_at.size() - taken);
  }
}

}  // namespace
}  // namespace hud_transport
