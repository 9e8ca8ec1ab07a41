#pragma once
// The format a camera is opened with: the highest frame rate among the formats we can decode;
// among equal rates the larger picture (a face far away still spans enough pixels), then the
// order MJPEG, YUYV, NV12, RGB, BGR, grey.

#include <optional>
#include <span>

#include "platform_camera/camera.hpp"

namespace platform_camera {

std::optional<CameraFormat> choose_format(std::span<const CameraFormat> offered);

}  // namespace platform_camera
