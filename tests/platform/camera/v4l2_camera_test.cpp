// No camera exists on the build machines: only the device search is exercised here.
#include "platform_camera/v4l2_camera.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

namespace platform_camera {
namespace {

namespace fs = std::filesystem;

TEST(V4l2Cameras, AFolderWithoutCaptureDevicesHasNoCameraZero) {
  const fs::path dir = fs::temp_directory_path() / ("v4l2-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "video0") << "not a device";
  std::ofstream(dir / "videoX") << "not a node name";
  auto camera = make_v4l2_cameras(dir)->open(0);
  fs::remove_all(dir);
  ASSERT_FALSE(camera);
  EXPECT_EQ(camera.error(), "no camera at index 0 (0 video capture device(s) under " + dir.string() + ")");
}

}  // namespace
}  // namespace platform_camera
