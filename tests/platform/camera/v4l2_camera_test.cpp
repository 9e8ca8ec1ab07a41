// No camera exists on the build machines: only the device search is exercised here.
#include "platform_camera/v4l2_camera.hpp"

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace platform_camera {
namespace {

TEST(V4l2Cameras, AFolderWithoutCaptureDevicesHasNoCameraZero) {
  test_support::TempDir dir("v4l2-test");
  test_support::write_file(dir / "video0", "not a device");
  test_support::write_file(dir / "videoX", "not a node name");
  auto camera = make_v4l2_cameras(dir.path())->open(0);
  ASSERT_FALSE(camera);
  EXPECT_EQ(camera.error(), "no camera at index 0 (0 video capture device(s) under " + dir.path().string() + ")");
}

}  // namespace
}  // namespace platform_camera
