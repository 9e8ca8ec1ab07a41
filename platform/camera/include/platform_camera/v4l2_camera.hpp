#pragma once
// The V4L2 backend of the camera layer. The device list is /dev/video* in numeric order, keeping the
// nodes that capture video with streaming I/O (a webcam's metadata node is not a camera). Frames
// come through four memory-mapped buffers; rows are repacked without the driver's padding.

#include <filesystem>
#include <memory>

#include "platform_camera/camera.hpp"

namespace platform_camera {

std::unique_ptr<CameraHost> make_v4l2_cameras(std::filesystem::path device_dir = "/dev");

}  // namespace platform_camera
