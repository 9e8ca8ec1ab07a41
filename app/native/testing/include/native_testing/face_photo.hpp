#pragma once
// Test support: a real face photo (fetched once into a cache folder by fetch-face-photo) and camera
// frames made of it.

#include <expected>
#include <filesystem>
#include <string>

#include "platform_image/rgb_image.hpp"

namespace native_testing {

// The cache folder of a build (<build>/test-fixtures).
std::filesystem::path fixture_cache(const std::filesystem::path& build_dir);

// astronaut.png from the cache, fetched first when missing. Errors say what failed.
std::expected<platform_image::RgbImage, std::string> face_photo(const std::filesystem::path& cache_dir);

// A camera frame: `photo` scaled by `scale` on a grey canvas, centred with its centre moved right by
// `shift_x` pixels.
platform_image::RgbImage camera_frame(const platform_image::RgbImage& photo, double scale, int width = 1280,
                                      int height = 720, int shift_x = 0);

// A box blurred in place (Gaussian, sigma 6): over the photo's eyes, enough that no eye is found
// while the face still is.
void blur(platform_image::RgbImage& image, int x, int y, int width, int height);

}  // namespace native_testing
