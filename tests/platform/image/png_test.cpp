/*
 * Pictures made by a formula are encoded to PNG and decoded again, and must come back byte for
 * byte, as PNG is lossless. Empty, short, junk and truncated input must give an error from either
 * direction.
 */
#include "platform_image/png.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace platform_image {
namespace {

RgbImage gradient(int width, int height) {
  RgbImage img{width, height, std::vector<std::uint8_t>(RgbImage::byte_size(width, height))};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The casts wrap at 256: x = 37 gives 259, stored as 3. Each channel follows its own
      // formula, so swapped channels or shifted rows change the pixels.
      auto* p = img.at(x, y);
      p[0] = static_cast<std::uint8_t>(x * 7);
      p[1] = static_cast<std::uint8_t>(y * 13);
      p[2] = static_cast<std::uint8_t>(x ^ y);
    }
  return img;
}

TEST(Png, RoundTripKeepsEveryPixel) {
  for (auto [w, h] : {std::pair{1, 1}, {3, 2}, {641, 17}}) {
    const RgbImage img = gradient(w, h);
    auto png = encode_png(img);
    ASSERT_TRUE(png) << png.error();
    // Stops the test before memcmp could read past a shorter result.
    ASSERT_GE(png->size(), 8u);
    EXPECT_EQ(0, std::memcmp(png->data(), "\x89PNG\r\n\x1a\n", 8));
    auto back = decode_png(*png);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, w);
    EXPECT_EQ(back->height, h);
    EXPECT_EQ(back->pixels, img.pixels) << w << "x" << h;
  }
}

TEST(Png, RefusesWhatIsNotAnImage) {
  EXPECT_FALSE(encode_png(RgbImage{}));
  EXPECT_FALSE(encode_png(RgbImage{4, 4, std::vector<std::uint8_t>(10)}));  // short buffer, never read past
  const std::vector<std::uint8_t> junk = {1, 2, 3, 4, 5};
  EXPECT_FALSE(decode_png(junk));
  auto png = encode_png(gradient(64, 64));
  ASSERT_TRUE(png);
  png->resize(png->size() / 2);  // truncated file
  EXPECT_FALSE(decode_png(*png));
}

}  // namespace
}  // namespace platform_image
