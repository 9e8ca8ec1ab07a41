/*
 * Converts between RgbImage and PNG bytes in memory through libpng's simplified API. Both
 * directions hold the library's state in a wrapper that frees it on every return path, and both
 * hand libpng's failures back as text. Encoding checks the pixel buffer before the library sees
 * it; decoding checks the size in the header before it allocates pixels.
 */
#include "platform_image/png.hpp"

#include <png.h>

#include <cstring>
#include <memory>
#include <string>

namespace platform_image {
namespace {

// libpng's simplified API reports failures through the image's message buffer and never jumps out
// of our frames.
struct PngImage {
  png_image image;
  PngImage() {
    // libpng expects a zeroed struct with the version set. Zeroing also makes the destructor's
    // free harmless when no read or write has begun.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
  }
  ~PngImage() { png_image_free(&image); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
  std::string message() const { return image.message[0] ? std::string(image.message) : std::string("unknown error"); }
};

// The check is strict, so 8192 x 8192 = 67108864 still passes; at 3 bytes per pixel that is 192
// MiB.
constexpr std::uint64_t kMaxPixels = 1ull << 26;  // 64 Mpx: 8K × 8K

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbImage& image) {
  if (image.width < 1 || image.height < 1) return std::unexpected(std::string("empty image"));
  // libpng receives a pointer and a stride but no length, so this check keeps it from reading past
  // the vector.
  if (image.pixels.size() < RgbImage::byte_size(image.width, image.height))
    return std::unexpected(std::string("pixel buffer is shorter than the image"));
  PngImage png;
  png.image.width = static_cast<png_uint_32>(image.width);
  png.image.height = static_cast<png_uint_32>(image.height);
  png.image.format = PNG_FORMAT_RGB;
  png.image.flags = PNG_IMAGE_FLAG_FAST;
  const auto stride = static_cast<png_int_32>(image.width * 3);
  png_alloc_size_t size = 0;
  // First pass asks for the size, second writes.
  if (!png_image_write_to_memory(&png.image, nullptr, &size, 0, image.pixels.data(), stride, nullptr))
    return std::unexpected(png.message());
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&png.image, out.data(), &size, 0, image.pixels.data(), stride, nullptr))
    return std::unexpected(png.message());
  // size goes in as the capacity and comes back as the bytes written.
  out.resize(size);
  return out;
}

std::expected<RgbImage, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  PngImage png;
  if (!png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size())) return std::unexpected(png.message());
  // A decoded image lives in memory whole: refuse sizes no window or camera frame comes near.
  if (static_cast<std::uint64_t>(png.image.width) * png.image.height > kMaxPixels)
    return std::unexpected("image of " + std::to_string(png.image.width) + "x" + std::to_string(png.image.height) +
                           " pixels is too large");
  // Reading the header set this to the file's own format. The change must come before
  // PNG_IMAGE_SIZE, which derives the byte count from it.
  png.image.format = PNG_FORMAT_RGB;
  RgbImage out;
  out.width = static_cast<int>(png.image.width);
  out.height = static_cast<int>(png.image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(png.image));
  png_color black{0, 0, 0};
  // Stride 0 means rows without padding, the layout RgbImage requires.
  if (!png_image_finish_read(&png.image, &black, out.pixels.data(), 0, nullptr)) return std::unexpected(png.message());
  return out;
}

}  // namespace platform_image
