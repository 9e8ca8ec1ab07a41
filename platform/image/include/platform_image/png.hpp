#pragma once
// PNG files in memory. Encoding favours speed over size (the page re-encodes what it sends);
// decoding accepts any PNG and gives 8-bit RGB (alpha dropped over black, grey expanded).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform_image/rgb_image.hpp"

namespace platform_image {

// Errors are libpng's own message ("Invalid argument", "PNG unsigned integer out of range", ...).
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbImage& image);
std::expected<RgbImage, std::string> decode_png(std::span<const std::uint8_t> png);

}  // namespace platform_image
