// The mixer's per-sample loops, kept apart so that they are compiled for speed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hud_audio::detail {

// Sum of squares of n samples, as doubles.
double sum_squares(const float* x, std::size_t n) noexcept;

// Writes n sample pairs as interleaved s16le: a[i] (or 0 when a_muted), then b[i] (or 0).
void write_pairs(const float* a, bool a_muted, const float* b, bool b_muted, std::size_t n, std::uint8_t* out) noexcept;

}  // namespace hud_audio::detail
