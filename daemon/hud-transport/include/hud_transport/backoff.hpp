// Reconnect back-off: exponential in the number of consecutive failures, capped, with jitter drawn
// uniformly from [d/4, d).
#pragma once

#include <cstdint>

namespace hud_transport {

// One xorshift64 step (13, 7, 17); returns the new state.
std::uint64_t xorshift64_step(std::uint64_t& state);

// The seed used when the state is still 0: the wall clock's sub-second nanoseconds ORed with 1, or
// a fixed odd constant when the clock reads before the Unix epoch (pass a negative value).
std::uint64_t jitter_seed(std::int64_t subsec_nanos);

// The wait after `failures` consecutive failures (at least 1), given one random draw `r`.
std::uint64_t backoff_delay_ms(std::uint32_t failures, std::uint64_t min_ms, std::uint64_t max_ms, std::uint64_t r);

// Draws from the process-wide generator, seeding it from the wall clock on first use.
std::uint64_t next_jitter();

}  // namespace hud_transport
