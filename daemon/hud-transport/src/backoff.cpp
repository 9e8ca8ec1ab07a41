/*
 * Computes the randomised wait between reconnects. next_jitter() supplies the draw from a
 * generator that seeds itself on first use, and backoff_delay_ms() turns it and the failure count
 * into milliseconds without touching shared state.
 */
#include "hud_transport/backoff.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace hud_transport {

std::uint64_t xorshift64_step(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// The result is never 0, because xorshift maps 0 to itself and would return 0 forever.
std::uint64_t jitter_seed(std::int64_t subsec_nanos) {
  if (subsec_nanos < 0) return 0x9E3779B97F4A7C15ull;
  return static_cast<std::uint64_t>(subsec_nanos) | 1u;
}

// With failures = 3, min 500 and max 30000, the factor is 4 and d is 2000; lo is 500 and span
// 1500, so r = 1600 gives 600 ms.
std::uint64_t backoff_delay_ms(std::uint32_t failures, std::uint64_t min_ms, std::uint64_t max_ms, std::uint64_t r) {
  const std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 20);
  const std::uint64_t factor = 1ull << exponent;
  // The division tests for overflow before multiplying; an oversized product saturates and the cap
  // then applies.
  const std::uint64_t base = min_ms > UINT64_MAX / factor ? UINT64_MAX : min_ms * factor;
  std::uint64_t d = std::min(max_ms, base);
  // Keeping d at 1 or more keeps the span nonzero for the modulo.
  if (d == 0) d = 1;
  const std::uint64_t lo = d / 4;
  const std::uint64_t span = std::max<std::uint64_t>(d - lo, 1);
  return lo + r % span;
}

std::uint64_t next_jitter() {
  // Only the transport draws from it, one draw per failed connection: a lost update between two
  // sessions' transports would only repeat a jitter value.
  static std::atomic<std::uint64_t> shared_state{0};
  std::uint64_t state = shared_state.load(std::memory_order_relaxed);
  if (state == 0) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    state = jitter_seed(nanos < 0 ? -1 : nanos % 1'000'000'000);
  }
  const std::uint64_t r = xorshift64_step(state);
  shared_state.store(state, std::memory_order_relaxed);
  return r;
}

}  // namespace hud_transport
