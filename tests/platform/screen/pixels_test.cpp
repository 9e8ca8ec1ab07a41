/*
 * Feeds raw X image bytes to zpixmap_to_rgb and compares the result with packed RGB, three bytes
 * per pixel. The tables vary depth, row stride, byte order and colour masks; the last test lists
 * input that must be refused.
 */
#include "platform_screen/pixels.hpp"

#include <gtest/gtest.h>

#include <array>

namespace platform_screen {
namespace {

struct Case {
  const char* name;
  // In order: bits per pixel, bytes per row, big-endian flag, then the red, green and blue masks,
  // which some cases leave unset.
  PixelLayout layout;
  std::vector<std::uint8_t> data;  // two pixels in one row (plus padding)
  std::array<std::uint8_t, 6> want;
};

TEST(ZpixmapToRgb, ReadsTheLayoutsServersUse) {
  // In the 565 case the second pixel reads as 0x041f: green is 32 of 63, and 32 * 255 / 63 = 129.5
  // rounds to 130. In the 30-bit case the first pixel reads as 0x3c0003ff: red is 0x3c0, and
  // dropping its low two bits gives 0xf0.
  const std::vector<Case> cases = {
      {"32 bpp BGRX, masks unset",
       {32, 8, false},
       {0x30, 0x20, 0x10, 0, 0xff, 0x80, 0x01, 0xee},
       {0x10, 0x20, 0x30, 0x01, 0x80, 0xff}},
      {"32 bpp BGRX, usual masks",
       {32, 8, false, 0xff0000, 0xff00, 0xff},
       {3, 2, 1, 9, 6, 5, 4, 9},
       {1, 2, 3, 4, 5, 6}},
      {"32 bpp big-endian XRGB", {32, 8, true}, {0, 1, 2, 3, 0, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
      {"32 bpp RGBX masks (red low)",
       {32, 8, false, 0xff, 0xff00, 0xff0000},
       {1, 2, 3, 0, 4, 5, 6, 0},
       {1, 2, 3, 4, 5, 6}},
      {"24 bpp packed, row padded", {24, 8, false}, {3, 2, 1, 6, 5, 4, 0xaa, 0xbb}, {1, 2, 3, 4, 5, 6}},
      // 565: full red and a third of green plus full blue; channels are stretched to 0..255.
      {"16 bpp 565", {16, 4, false, 0xf800, 0x07e0, 0x001f}, {0x00, 0xf8, 0x1f, 0x04}, {255, 0, 0, 0, 130, 255}},
      {"30-bit visual keeps the top 8 bits",
       {32, 8, false, 0x3ff00000, 0x000ffc00, 0x000003ff},
       {0xff, 0x03, 0x00, 0x3c, 0x00, 0x00, 0xf0, 0x3f},
       {0xf0, 0x00, 0xff, 0xff, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    auto rgb = zpixmap_to_rgb(c.data, 2, 1, c.layout);
    ASSERT_TRUE(rgb) << c.name << ": " << rgb.error();
    EXPECT_EQ(std::vector<std::uint8_t>(c.want.begin(), c.want.end()), rgb->pixels) << c.name;
  }
}

TEST(ZpixmapToRgb, HonoursTheRowStride) {
  // Two rows of one pixel each, rows padded to 8 bytes.
  const std::vector<std::uint8_t> data = {3, 2, 1, 0, 0xde, 0xad, 0xbe, 0xef, 6, 5, 4, 0};
  // The last row may end without padding: 8 + 4 = 12 bytes are enough, although two full strides
  // would be 16.
  auto rgb = zpixmap_to_rgb(data, 1, 2, {32, 8, false});
  ASSERT_TRUE(rgb) << rgb.error();
  EXPECT_EQ(rgb->pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST(ZpixmapToRgb, RefusesDataThatDoesNotFit) {
  EXPECT_FALSE(zpixmap_to_rgb(std::vector<std::uint8_t>(15), 2, 2, {32, 8, false}));  // one byte short
  EXPECT_FALSE(zpixmap_to_rgb(std::vector<std::uint8_t>(64), 2, 2, {8, 2, false}));   // 8 bpp unsupported
  EXPECT_FALSE(zpixmap_to_rgb(std::vector<std::uint8_t>(64), 4, 1, {32, 8, false}));  // stride shorter than a row
  // An empty picture is refused, not returned as zero pixels.
  EXPECT_FALSE(zpixmap_to_rgb({}, 0, 0, {32, 0, false}));
}

}  // namespace
}  // namespace platform_screen
