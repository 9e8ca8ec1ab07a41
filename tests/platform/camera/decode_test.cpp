/*
 * Frames spelled out as bytes go through decode_frame, and the uncompressed formats must give
 * their RGB pixels exactly. The MJPEG tests encode a two-coloured picture with the fake camera's
 * helper and allow a small difference, as JPEG loses detail. They call decode_mjpeg directly where
 * the stated size must differ from the stream's or the bytes are damaged. Most refusals are
 * compared with the whole error text, which also fixes which check speaks first when a frame is
 * wrong in two ways.
 */
#include "platform_camera/decode.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform_camera/fake_camera.hpp"

namespace platform_camera {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Nothing here compares the byte count with w and h, so the refusal cases can build frames that do
// not fit.
Frame frame(PixelFormat format, int w, int h, Bytes bytes) { return {std::move(bytes), w, h, format}; }

// Known pixels through each uncompressed decoder, BT.601 video range for the YUV ones:
// Y 16 is black, Y 235 white, (Y 81, U 90, V 240) red, Y 81 without colour grey 76.
TEST(DecodeFrame, GivesKnownPixels) {
  struct Case {
    const char* name;
    Frame in;
    Bytes want;
  };
  // YUYV packs two pixels into four bytes, Y0 U Y1 V, so the red pair shares U 90 and V 240. NV12
  // puts all eight Y bytes of a 4x2 picture first, then one U V pair for each 2x2 block: 90, 240
  // colours the left block in both rows and 128, 128 leaves the right one grey. The grey format is
  // full range: 128 stays 128, with no stretching from 16–235.
  const std::vector<Case> cases = {
      {"YUYV black then white", frame(PixelFormat::yuyv, 2, 1, {16, 128, 235, 128}), {0, 0, 0, 255, 255, 255}},
      {"YUYV red pair", frame(PixelFormat::yuyv, 2, 1, {81, 90, 81, 240}), {255, 0, 0, 255, 0, 0}},
      {"YUYV extra bytes are left unread",
       frame(PixelFormat::yuyv, 2, 1, {16, 128, 16, 128, 235, 128, 235, 128}),
       {0, 0, 0, 0, 0, 0}},
      {"NV12 red block then grey block",
       frame(PixelFormat::nv12, 4, 2, {81, 81, 81, 81, 81, 81, 81, 81, 90, 240, 128, 128}),
       {255, 0, 0, 255, 0, 0, 76, 76, 76, 76, 76, 76, 255, 0, 0, 255, 0, 0, 76, 76, 76, 76, 76, 76}},
      {"grey", frame(PixelFormat::grey, 3, 1, {0, 128, 255}), {0, 0, 0, 128, 128, 128, 255, 255, 255}},
      {"RGB as it is", frame(PixelFormat::rgb24, 2, 1, {1, 2, 3, 4, 5, 6}), {1, 2, 3, 4, 5, 6}},
      {"BGR swapped", frame(PixelFormat::bgr24, 2, 1, {1, 2, 3, 4, 5, 6}), {3, 2, 1, 6, 5, 4}},
  };
  for (const auto& c : cases) {
    auto rgb = decode_frame(c.in);
    ASSERT_TRUE(rgb) << c.name << ": " << rgb.error();
    EXPECT_EQ(rgb->width, c.in.width) << c.name;
    EXPECT_EQ(rgb->height, c.in.height) << c.name;
    EXPECT_EQ(rgb->pixels, c.want) << c.name;
  }
}

TEST(DecodeFrame, RefusesDataThatDoesNotFitItsFormat) {
  struct Case {
    Frame in;
    std::string error;
  };
  // The 3-byte YUYV frame is also too short for 2x1, yet the multiple-of-4 check must answer. The
  // 3x2 NV12 frame has 3 * 2 * 3 / 2 = 9 bytes, so only its odd side is wrong. NV12 at 4x2 needs
  // exactly 8 + 4 = 12 bytes, and one more is refused too, unlike the extra bytes YUYV tolerates.
  // 20000x2 is refused for its size before its 12 bytes are counted.
  const std::vector<Case> cases = {
      {frame(PixelFormat::yuyv, 2, 1, {16, 128, 235}), "YUYV frame of 3 bytes is not a multiple of 4"},
      {frame(PixelFormat::yuyv, 4, 2, Bytes(8)), "YUYV frame of 4x2 is 8 bytes, at least 16 needed"},
      {frame(PixelFormat::nv12, 3, 2, Bytes(9)), "NV12 frame of 3x2 has an odd side"},
      {frame(PixelFormat::nv12, 4, 2, Bytes(11)), "NV12 frame of 4x2 is 11 bytes, 12 expected"},
      {frame(PixelFormat::nv12, 4, 2, Bytes(13)), "NV12 frame of 4x2 is 13 bytes, 12 expected"},
      {frame(PixelFormat::grey, 4, 4, Bytes(15)), "GREY frame of 4x4 is 15 bytes, at least 16 needed"},
      {frame(PixelFormat::rgb24, 2, 2, Bytes(11)), "RGB24 frame of 2x2 is 11 bytes, at least 12 needed"},
      {frame(PixelFormat::bgr24, 2, 2, Bytes(0)), "BGR24 frame of 2x2 is 0 bytes, at least 12 needed"},
      {frame(PixelFormat::rgb24, 0, 2, Bytes(12)), "frame of 0x2 has no usable size"},
      {frame(PixelFormat::rgb24, 20000, 2, Bytes(12)), "frame of 20000x2 has no usable size"},
  };
  for (const auto& c : cases) {
    auto rgb = decode_frame(c.in);
    ASSERT_FALSE(rgb) << c.error;
    EXPECT_EQ(rgb.error(), c.error);
  }
}

// Left half red, right half blue, in 16-pixel blocks so JPEG keeps the colours close.
platform_image::RgbImage two_colours(int w, int h) {
  platform_image::RgbImage img{w, h, Bytes(platform_image::RgbImage::byte_size(w, h))};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = img.at(x, y);
      // At width 64 the colours meet at x = 32, a multiple of 16, so no block mixes them. A new
      // width needs a half that is a multiple of 16 too.
      p[0] = x < w / 2 ? 220 : 20;
      p[1] = 30;
      p[2] = x < w / 2 ? 20 : 220;
    }
  return img;
}

// Each channel may be off by 6: for 220, the values 214 to 226 pass. The bytes are promoted to
// int, so a difference below zero does not wrap.
bool near(const std::uint8_t* p, int r, int g, int b) {
  return std::abs(p[0] - r) <= 6 && std::abs(p[1] - g) <= 6 && std::abs(p[2] - b) <= 6;
}

TEST(DecodeMjpeg, DecodesToTheFramesSize) {
  const Frame jpeg = fake::mjpeg_frame(two_colours(64, 48), 95);
  auto rgb = decode_frame(jpeg);
  ASSERT_TRUE(rgb) << rgb.error();
  ASSERT_EQ(rgb->pixels.size(), 64u * 48 * 3);
  // One point near each of two opposite corners: swapped halves, swapped red and blue, or a last
  // block row left unwritten would show.
  EXPECT_TRUE(near(rgb->at(4, 4), 220, 30, 20));
  EXPECT_TRUE(near(rgb->at(60, 44), 20, 30, 220));
}

TEST(DecodeMjpeg, RefusesAnImageOfAnotherSizeThanTheFormat) {
  const Frame jpeg = fake::mjpeg_frame(two_colours(64, 48));
  // Larger than the stream: decoding would leave rows unwritten; smaller: it would write past them.
  for (auto [w, h] : {std::pair{128, 96}, {32, 24}, {64, 47}}) {
    auto rgb = decode_mjpeg(jpeg.bytes, w, h);
    ASSERT_FALSE(rgb) << w << "x" << h;
    EXPECT_EQ(rgb.error(),
              "MJPEG frame decodes to 64x48, the format says " + std::to_string(w) + "x" + std::to_string(h));
  }
}

TEST(DecodeMjpeg, RefusesBrokenStreams) {
  const Frame jpeg = fake::mjpeg_frame(two_colours(64, 48));
  // Cut inside the entropy-coded data, after the headers.
  const Frame large = fake::mjpeg_frame(two_colours(640, 480));
  // Dropping the last quarter leaves the headers at the front whole, so the size still matches and
  // only the missing image data can be the reason for the refusal.
  Bytes truncated(large.bytes.begin(), large.bytes.end() - static_cast<std::ptrdiff_t>(large.bytes.size() / 4));
  auto cut = decode_mjpeg(truncated, 640, 480);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "MJPEG frame ends before its image is complete");

  // Tables only: the start marker, the quantisation tables, the end marker.
  Bytes tables = {0xFF, 0xD8};
  // Walks the header segments from just after the start marker. Each is 0xFF, a marker byte and a
  // big-endian length that counts its own two bytes but not the marker: 0x00 0x43 is 67, so the
  // next segment begins 69 bytes on.
  for (std::size_t i = 2; i + 4 < jpeg.bytes.size();) {
    if (jpeg.bytes[i] != 0xFF) break;
    const std::uint8_t marker = jpeg.bytes[i + 1];
    const std::size_t length = (std::size_t{jpeg.bytes[i + 2]} << 8) | jpeg.bytes[i + 3];
    if (marker == 0xDB)
      tables.insert(tables.end(), jpeg.bytes.begin() + static_cast<std::ptrdiff_t>(i),
                    jpeg.bytes.begin() + static_cast<std::ptrdiff_t>(i + 2 + length));
    // Start of scan: the coded data behind it carries no segment lengths, so the walk cannot go
    // on.
    if (marker == 0xDA) break;
    i += 2 + length;
  }
  tables.insert(tables.end(), {0xFF, 0xD9});
  auto no_image = decode_mjpeg(tables, 64, 48);
  ASSERT_FALSE(no_image);
  EXPECT_EQ(no_image.error(), "no image in the JPEG file");

  auto junk = decode_mjpeg(Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 64, 48);
  ASSERT_FALSE(junk);
  // Only this part of the text is matched; whatever follows it may vary.
  EXPECT_NE(junk.error().find("Not a JPEG file"), std::string::npos) << junk.error();
  EXPECT_FALSE(decode_mjpeg({}, 64, 48));
}

}  // namespace
}  // namespace platform_camera
