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

// astronaut.png from the cache folder, fetched first when missing; read once per process and kept.
// Errors say what failed.
const std::expected<platform_image::RgbImage, std::string>& face_photo(const std::filesystem::path& cache_dir);

// A camera frame: `photo` scaled by `scale` on a grey canvas, centred with its centre moved right by
// `shift_x` pixels.
platform_image::RgbImage camera_frame(const platform_image::RgbImage& photo, double scale, int width = 1280,
                                      int height = 720, int shift_x = 0);

// The photo with its eyes blurred (Gaussian, sigma 6): enough that no eye is found while the face
// still is.
platform_image::RgbImage with_eyes_blurred(const platform_image::RgbImage& photo);

}  // namespace native_testing
