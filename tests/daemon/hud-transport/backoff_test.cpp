#include "hud_transport/backoff.hpp"

#include <gtest/gtest.h>

namespace hud_transport {
namespace {

// r = 0 gives the lowest wait; r = span - 1 the highest; r wraps modulo the span.
TEST(BackoffDelay, CoversItsRangeForEachFailureCount) {
  struct Case {
    std::uint32_t failures;
    std::uint64_t min_ms, max_ms, lo, hi;
  };
  const Case cases[] = {
      {1, 500, 30000, 125, 499},
      {2, 500, 30000, 250, 999},
      {3, 500, 30000, 500, 1999},
      {6, 500, 30000, 4000, 15999},
      {7, 500, 30000, 7500, 29999},
      {50, 500, 30000, 7500, 29999},
      {UINT32_MAX, 500, 30000, 7500, 29999},
      {1, 500, 0, 0, 0},        // a zero cap waits not at all
      {1, 40000, 30000, 7500, 29999},  // a minimum above the cap is capped
      {1, 0, 0, 0, 0},
      {21, UINT64_MAX, UINT64_MAX, UINT64_MAX / 4, UINT64_MAX - 1},  // saturating multiply
      {22, 1, UINT64_MAX, 1ull << 18, (1ull << 20) - 1},             // exponent capped at 20
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.failures << " failures, min " << c.min_ms << ", max " << c.max_ms);
    const std::uint64_t span = c.hi - c.lo + 1;
    EXPECT_EQ(backoff_delay_ms(c.failures, c.min_ms, c.max_ms, 0), c.lo);
    EXPECT_EQ(backoff_delay_ms(c.failures, c.min_ms, c.max_ms, span - 1), c.hi);
    EXPECT_EQ(backoff_delay_ms(c.failures, c.min_ms, c.max_ms, span), c.lo);
  }
}

TEST(BackoffGenerator, StepsAndSeedsAsXorshift64) {
  std::uint64_t state = 1;
  EXPECT_EQ(xorshift64_step(state), 0x40822041u);
  EXPECT_EQ(state, 0x40822041u);
  EXPECT_EQ(jitter_seed(0), 1u);
  EXPECT_EQ(jitter_seed(999'999'998), 999'999'999u);
  EXPECT_EQ(jitter_seed(-1), 0x9E3779B97F4A7C15u);
  // The shared generator never returns its zero fixed point.
  for (int i = 0; i < 100; ++i) EXPECT_NE(next_jitter(), 0u);
}

}  // namespace
}  // namespace hud_transport
