#pragma once
// Frames to RGB images of the frame's resolution.
//   MJPEG   libjpeg-turbo; the decoded size must equal the frame's, and a stream that ends before
//           the image does is refused
//   YUYV    ITU-R BT.601 video range, two pixels from every four bytes
//   NV12    ITU-R BT.601 video range; even sides, exactly width × height × 3 / 2 bytes
//   grey    each byte becomes red, green and blue
//   RGB     as it is
//   BGR     red and blue swapped
// Every result holds width × height × 3 bytes; data too short for that is refused, never read past.

#include <expected>
#include <span>
#include <string>

#include "platform_camera/camera.hpp"
#include "platform_image/rgb_image.hpp"

namespace platform_camera {

// Frames with a longer side are refused before anything is allocated.
inline constexpr int kMaxFrameSide = 16384;

std::expected<platform_image::RgbImage, std::string> decode_frame(const Frame& frame);

// The MJPEG path alone, for frames whose size the caller knows.
std::expected<platform_image::RgbImage, std::string> decode_mjpeg(std::span<const std::uint8_t> jpeg, int width,
                                                                  int height);

}  // namespace platform_camera
