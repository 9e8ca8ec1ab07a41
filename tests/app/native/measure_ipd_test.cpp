// The face measurement on a real face photo (fetched from Debian's mirrors once per build folder).
#include "velmora_native/measure_ipd.h"

#include <gtest/gtest.h>

#include <cmath>

#include "native_testing/face_photo.hpp"

namespace velmora_native {
namespace {

using platform_image::RgbImage;
namespace fixture = native_testing;

// Hands the frame's raw pixels to the C function and returns its status: the tests here expect 0
// for a measurement, 1 for bad arguments, 3 for no face and 4 for a face without pupils.
int32_t measure(const RgbImage& frame, double& ipd) {
  return velmora_measure_ipd_px(frame.pixels.data(), frame.width, frame.height, &ipd);
}

TEST(MeasureIpd, BadInputLeavesTheOutputAlone) {
  // A valid 64 × 64 buffer at three bytes per pixel, so each call below fails for the one argument
  // that is wrong.
  const std::vector<std::uint8_t> pixels(64 * 64 * 3, 128);
  // No real distance is negative, so -7 surviving shows that a failing call wrote nothing.
  double out = -7;
  EXPECT_EQ(velmora_measure_ipd_px(nullptr, 64, 64, &out), 1);
  EXPECT_EQ(velmora_measure_ipd_px(pixels.data(), 0, 64, &out), 1);
  EXPECT_EQ(velmora_measure_ipd_px(pixels.data(), 64, 0, &out), 1);
  EXPECT_EQ(velmora_measure_ipd_px(pixels.data(), -1, 64, &out), 1);
  EXPECT_EQ(velmora_measure_ipd_px(pixels.data(), 64, 64, nullptr), 1);
  EXPECT_EQ(out, -7);
}

TEST(MeasureIpd, AGreyFrameHasNoFace) {
  const RgbImage grey{1280, 720, std::vector<std::uint8_t>(RgbImage::byte_size(1280, 720), 128)};
  double out = -7;
  EXPECT_EQ(measure(grey, out), 3);
  EXPECT_EQ(out, -7);
}

// The photo's pupils are about 46 px apart; scaled and moved on a 1280 × 720 frame they stay in
// proportion.
TEST(MeasureIpd, MeasuresTheRealFaceWhereverItSits) {
  const auto& photo = fixture::face_photo(fixture::fixture_cache(SONAVOX_TEST_BUILD_DIR));
  ASSERT_TRUE(photo) << photo.error();
  struct Case {
    double scale;
    int shift_x;
  };
  for (auto [scale, shift] : {Case{1.0, 0}, {1.25, 0}, {1.25, -250}, {1.25, 200}, {1.5, 0}}) {
    double ipd = 0;
    ASSERT_EQ(measure(fixture::camera_frame(*photo, scale, 1280, 720, shift), ipd), 0) << scale << " " << shift;
    // The tolerance is 12 percent of the expected distance: at scale 1.25 that is 57.5 ± 6.9
    // pixels, regardless of the shift.
    EXPECT_NEAR(ipd, 46.0 * scale, 46.0 * scale * 0.12) << "scale " << scale << " shift " << shift;
  }
}

TEST(MeasureIpd, BlurredEyesLeaveAFaceWithoutPupils) {
  const auto& photo = fixture::face_photo(fixture::fixture_cache(SONAVOX_TEST_BUILD_DIR));
  ASSERT_TRUE(photo) << photo.error();
  double ipd = -7;
  // Status 4, not 3: the face is still found after the blur, and the missing eyes are what stops
  // the measurement.
  EXPECT_EQ(measure(fixture::camera_frame(fixture::with_eyes_blurred(*photo), 1.25), ipd), 4);
  EXPECT_EQ(ipd, -7);
}

}  // namespace
}  // namespace velmora_native
