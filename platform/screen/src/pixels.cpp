/*
 * Turns the rows of a server image into packed 8-bit RGB. zpixmap_to_rgb() first checks that the
 * layout is supported and the data long enough, since the loops after it read without bounds
 * checks. The usual 32-bit layout is copied byte by byte; in other layouts read_pixel() assembles
 * a pixel and three Channel objects extract its colours by mask.
 */
#include "platform_screen/pixels.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace platform_screen {
namespace {

// One channel of a pixel value: where it sits and how its values map onto 0..255.
class Channel {
 public:
  // A 565 red mask of 0xf800 gives shift 11 and maximum 31. The bits of a mask have to be
  // adjacent. A zero mask gives a channel that reads as 0.
  explicit Channel(std::uint32_t mask) : m_shift(mask ? std::countr_zero(mask) : 0), m_max(mask ? mask >> m_shift : 0) {
    // Masks wider than 8 bits (10-bit visuals) keep their top 8 bits; narrower ones (565) are
    // stretched to the full range.
    m_bits = std::popcount(m_max);
  }
  std::uint8_t operator()(std::uint32_t pixel) const {
    const std::uint32_t v = (pixel >> m_shift) & m_max;
    // A 10-bit 1023 becomes 1023 >> 2 = 255.
    if (m_bits >= 8) return static_cast<std::uint8_t>(v >> (m_bits - 8));
    if (m_max == 0) return 0;
    // Adding half the maximum rounds to the nearest value: 16 of 31 becomes (4080 + 15) / 31 =
    // 132.
    return static_cast<std::uint8_t>((v * 255u + m_max / 2) / m_max);
  }

 private:
  // Must stay declared before m_max, whose initializer uses it.
  int m_shift;
  std::uint32_t m_max;
  int m_bits = 0;
};

// Builds the value from its most significant byte down: the bytes 00 f8, least significant first,
// give 0xf800.
std::uint32_t read_pixel(const std::uint8_t* p, int bytes, bool msb_first) {
  std::uint32_t v = 0;
  if (msb_first) {
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  } else {
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}

// If just some of the masks are zero this is false, and the masks are used as they stand.
bool common_masks(const PixelLayout& layout) {
  return (layout.red_mask == 0 && layout.green_mask == 0 && layout.blue_mask == 0) ||
         (layout.red_mask == 0xff0000 && layout.green_mask == 0xff00 && layout.blue_mask == 0xff);
}

}  // namespace

std::expected<platform_image::RgbImage, std::string> zpixmap_to_rgb(std::span<const std::uint8_t> data, int width,
                                                                    int height, const PixelLayout& layout) {
  if (width < 1 || height < 1) return std::unexpected(std::string("empty image"));
  const int bpp = layout.bits_per_pixel;
  if (bpp != 16 && bpp != 24 && bpp != 32)
    return std::unexpected("unsupported " + std::to_string(bpp) + " bits per pixel");
  const int bytes = bpp / 8;
  if (layout.stride < width * bytes)
    return std::unexpected("row stride " + std::to_string(layout.stride) + " is shorter than a row");
  // The last row may come without its padding: 3 pixels of 24 bits with a stride of 12 and 2 rows
  // need 12 + 9 = 21 bytes, not 24.
  const auto needed = static_cast<std::size_t>(layout.stride) * static_cast<std::size_t>(height - 1) +
                      static_cast<std::size_t>(width * bytes);
  if (data.size() < needed)
    return std::unexpected("image data is " + std::to_string(data.size()) + " bytes, " + std::to_string(needed) +
                           " expected");

  platform_image::RgbImage out{width, height,
                               std::vector<std::uint8_t>(platform_image::RgbImage::byte_size(width, height))};
  const bool fast = bpp == 32 && !layout.msb_first && common_masks(layout);
  const Channel red(common_masks(layout) ? 0xff0000u : layout.red_mask);
  const Channel green(common_masks(layout) ? 0xff00u : layout.green_mask);
  const Channel blue(common_masks(layout) ? 0xffu : layout.blue_mask);
  for (int y = 0; y < height; ++y) {
    // Restarting from the stride skips the padding at the end of the previous row.
    const std::uint8_t* row = data.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(layout.stride);
    std::uint8_t* dst = out.at(0, y);
    if (fast) {
      // The usual little-endian BGRX layout of 24- and 32-bit visuals.
      for (int x = 0; x < width; ++x, row += 4, dst += 3) {
        dst[0] = row[2];
        dst[1] = row[1];
        dst[2] = row[0];
      }
      continue;
    }
    for (int x = 0; x < width; ++x, row += bytes, dst += 3) {
      const std::uint32_t pixel = read_pixel(row, bytes, layout.msb_first);
      dst[0] = red(pixel);
      dst[1] = green(pixel);
      dst[2] = blue(pixel);
    }
  }
  return out;
}

}  // namespace platform_screen
