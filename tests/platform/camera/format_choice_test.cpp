/*
 * Gives choose_format lists of offered camera formats and checks its pick against the entry at the
 * expected index. Rate decides first, then picture size, then the order of pixel formats.
 */
#include "platform_camera/format_choice.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace platform_camera {
namespace {

using enum PixelFormat;

TEST(ChooseFormat, HighestRateThenLargerPictureThenFormatOrder) {
  struct Case {
    const char* name;
    std::vector<CameraFormat> offered;
    std::optional<std::size_t> want;  // index into offered
  };
  // The wanted entry is never the first, so simply taking the first offer fails. 30000/1001 has
  // the larger numerator but is about 29.97, so rates must be compared as fractions. The
  // zero-sized offer has the highest rate and must still lose.
  const std::vector<Case> cases = {
      {"nothing offered", {}, std::nullopt},
      {"the faster format wins over the larger one", {{mjpeg, 1920, 1080, {30, 1}}, {yuyv, 640, 480, {60, 1}}}, 1},
      {"29.97 is below 30", {{mjpeg, 1280, 720, {30000, 1001}}, {yuyv, 320, 240, {30, 1}}}, 1},
      {"equal rates: the larger picture",
       {{yuyv, 640, 480, {30, 1}}, {mjpeg, 1280, 720, {30, 1}}, {yuyv, 320, 240, {30, 1}}},
       1},
      {"equal rate and size: MJPEG before YUYV before NV12",
       {{nv12, 640, 480, {30, 1}}, {yuyv, 640, 480, {30, 1}}, {mjpeg, 640, 480, {30, 1}}},
       2},
      {"grey only when nothing else matches", {{grey, 640, 480, {30, 1}}, {bgr24, 640, 480, {30, 1}}}, 1},
      {"a rate the device does not state counts as the lowest",
       {{mjpeg, 1920, 1080, {0, 1}}, {yuyv, 160, 120, {5, 1}}},
       1},
      {"sizes of zero are not formats", {{mjpeg, 0, 0, {90, 1}}, {yuyv, 640, 480, {15, 1}}}, 1},
  };
  for (const auto& c : cases) {
    const auto got = choose_format(c.offered);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    // Both are empty here, and c.want must not be dereferenced below.
    if (!got) continue;
    const auto& want = c.offered[*c.want];
    EXPECT_EQ(got->pixel_format, want.pixel_format) << c.name;
    EXPECT_EQ(got->width, want.width) << c.name;
    EXPECT_EQ(got->rate.numerator, want.rate.numerator) << c.name;
  }
}

}  // namespace
}  // namespace platform_camera
