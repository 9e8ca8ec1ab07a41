#pragma once
// An RGB image: width × height pixels, 3 bytes per pixel in the order red, green, blue, rows one
// after another with nothing between them (a row is width × 3 bytes), the top row first.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform_image {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3 bytes

  static std::size_t byte_size(int width, int height) {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
  }
  // The pixel at (x, y) as {r, g, b}; the caller keeps x and y inside the image.
  const std::uint8_t* at(int x, int y) const {
    return pixels.data() +
           (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
  }
  std::uint8_t* at(int x, int y) {
    return pixels.data() +
           (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
  }
};

}  // namespace platform_image
