#pragma once
// Conversion of X11 ZPixmap image data to RGB, from the layout the server announces.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform_image/rgb_image.hpp"

namespace platform_screen {

struct PixelLayout {
  int bits_per_pixel = 32;  // 16, 24 or 32
  int stride = 0;           // bytes per row, padding included
  bool msb_first = false;   // the server's image byte order
  // Channel masks of the visual; all zero means the common 0xff0000 / 0xff00 / 0xff.
  std::uint32_t red_mask = 0, green_mask = 0, blue_mask = 0;
};

// Errors name what does not fit ("unsupported 8 bits per pixel", "image data is 100 bytes, 4096
// expected").
std::expected<platform_image::RgbImage, std::string> zpixmap_to_rgb(std::span<const std::uint8_t> data, int width,
                                                                    int height, const PixelLayout& layout);

}  // namespace platform_screen
