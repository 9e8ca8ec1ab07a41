#include "pcm_convert.hpp"

#include <bit>
#include <cstring>

namespace hud_audio::detail {

namespace {
// Adding ±0.5 and truncating rounds halves away from zero; a float times 32767 is exact in a
// double, so the sum is exact too. A NaN fails every comparison and becomes 0. Branch-free, so
// that the loops below vectorise.
inline std::int32_t to_s16(float s) noexcept {
  double v = static_cast<double>(s) * 32767.0;
  v += v < 0 ? -0.5 : 0.5;
  v = v >= 32767.0 ? 32767.0 : v;
  v = v <= -32768.0 ? -32768.0 : v;
  v = s == s ? v : 0.0;
  return static_cast<std::int32_t>(v);
}

constexpr std::size_t kChunk = 64;
}  // namespace

double sum_squares(const float* x, std::size_t n) noexcept {
  // Four partial sums break the dependency chain; the order of additions only moves the last bits.
  double s[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (std::size_t k = 0; k < 4; ++k) s[k] += static_cast<double>(x[i + k]) * x[i + k];
  for (; i < n; ++i) s[0] += static_cast<double>(x[i]) * x[i];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

void write_pairs(const float* a, bool a_muted, const float* b, bool b_muted, std::size_t n, std::uint8_t* out) noexcept {
  std::int16_t tmp[2 * kChunk];
  for (std::size_t base = 0; base < n; base += kChunk) {
    const std::size_t m = n - base < kChunk ? n - base : kChunk;
    for (std::size_t i = 0; i < m; ++i) {
      tmp[2 * i] = static_cast<std::int16_t>(a_muted ? 0 : to_s16(a[base + i]));
      tmp[2 * i + 1] = static_cast<std::int16_t>(b_muted ? 0 : to_s16(b[base + i]));
    }
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out + 4 * base, tmp, 4 * m);
    } else {
      for (std::size_t i = 0; i < 2 * m; ++i) {
        const auto u = static_cast<std::uint16_t>(tmp[i]);
        out[4 * base + 2 * i] = static_cast<std::uint8_t>(u);
        out[4 * base + 2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
      }
    }
  }
}

}  // namespace hud_audio::detail
