/*
 * Turns a camera frame into an RGB image of the same size. decode_frame bounds the sides first,
 * then picks one decoder by pixel format. The decoders for uncompressed formats compare the byte
 * count with the dimensions before they allocate or read, and they rely on the sides having been
 * bounded already.
 */
#include "platform_camera/decode.hpp"

#include <algorithm>

namespace platform_camera {
namespace {

using platform_image::RgbImage;
using Decoded = std::expected<RgbImage, std::string>;

std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// ITU-R BT.601, video range (Y 16..235, Cb/Cr 16..240), in 8-bit fixed point.
void yuv_to_rgb(int y, int u, int v, std::uint8_t* rgb) {
  // Coefficients are scaled by 256, and adding 128 rounds before the shift. With neutral chroma
  // (128), y = 235 gives (298 * 219 + 128) >> 8 = 255 and y = 16 gives 0; y = 255 would give 278,
  // which is why the results are clamped.
  const int c = 298 * (y - 16), d = u - 128, e = v - 128;
  rgb[0] = clamp8((c + 409 * e + 128) >> 8);
  rgb[1] = clamp8((c - 100 * d - 208 * e + 128) >> 8);
  rgb[2] = clamp8((c + 516 * d + 128) >> 8);
}

std::string frame_size(const Frame& f) { return std::to_string(f.width) + "x" + std::to_string(f.height); }

std::string too_short(const Frame& f, std::size_t needed) {
  return std::string(name_of(f.format)) + " frame of " + frame_size(f) + " is " + std::to_string(f.bytes.size()) +
         " bytes, at least " + std::to_string(needed) + " needed";
}

Decoded decode_yuyv(const Frame& f) {
  // The loop reads whole groups of four bytes, even for a final single pixel. A 3x1 frame passes
  // the length check below with 6 bytes but is read up to byte 8; this check rules out such a
  // partial group.
  if (f.bytes.size() % 4 != 0)
    return std::unexpected("YUYV frame of " + std::to_string(f.bytes.size()) + " bytes is not a multiple of 4");
  const std::size_t pixels = static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height);
  if (f.bytes.size() / 2 < pixels) return std::unexpected(too_short(f, pixels * 2));
  RgbImage out{f.width, f.height, std::vector<std::uint8_t>(RgbImage::byte_size(f.width, f.height))};
  const std::uint8_t* src = f.bytes.data();
  std::uint8_t* dst = out.pixels.data();
  // Two pixels share one U and one V: Y0 U Y1 V. An odd pixel count ends on the first of a pair.
  for (std::size_t i = 0; i < pixels; i += 2, src += 4) {
    yuv_to_rgb(src[0], src[1], src[3], dst);
    dst += 3;
    if (i + 1 < pixels) {
      yuv_to_rgb(src[2], src[1], src[3], dst);
      dst += 3;
    }
  }
  return out;
}

Decoded decode_nv12(const Frame& f) {
  if (f.width % 2 || f.height % 2) return std::unexpected("NV12 frame of " + frame_size(f) + " has an odd side");
  const std::size_t w = static_cast<std::size_t>(f.width), h = static_cast<std::size_t>(f.height);
  // One luma byte per pixel plus one U V pair per 2x2 block: a 4x2 frame needs 8 + 4 = 12 bytes.
  const std::size_t expected = w * h * 3 / 2;
  if (f.bytes.size() != expected)
    return std::unexpected("NV12 frame of " + frame_size(f) + " is " + std::to_string(f.bytes.size()) + " bytes, " +
                           std::to_string(expected) + " expected");
  RgbImage out{f.width, f.height, std::vector<std::uint8_t>(RgbImage::byte_size(f.width, f.height))};
  const std::uint8_t* luma = f.bytes.data();
  const std::uint8_t* chroma = luma + w * h;  // interleaved U V at half resolution
  for (std::size_t y = 0; y < h; ++y) {
    // Two picture rows share one chroma row, which is w bytes long because it holds w / 2 pairs.
    const std::uint8_t* uv = chroma + (y / 2) * w;
    std::uint8_t* dst = out.pixels.data() + y * w * 3;
    // Clearing or setting the lowest bit of x finds the shared pair: columns 4 and 5 both read U
    // at 4 and V at 5.
    for (std::size_t x = 0; x < w; ++x, dst += 3) yuv_to_rgb(luma[y * w + x], uv[x & ~std::size_t{1}], uv[x | 1], dst);
  }
  return out;
}

Decoded decode_grey(const Frame& f) {
  const std::size_t pixels = static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height);
  if (f.bytes.size() < pixels) return std::unexpected(too_short(f, pixels));
  RgbImage out{f.width, f.height, std::vector<std::uint8_t>(RgbImage::byte_size(f.width, f.height))};
  for (std::size_t i = 0; i < pixels; ++i) std::fill_n(out.pixels.data() + i * 3, 3, f.bytes[i]);
  return out;
}

Decoded decode_packed(const Frame& f, bool swap_red_blue) {
  const std::size_t needed = RgbImage::byte_size(f.width, f.height);
  if (f.bytes.size() < needed) return std::unexpected(too_short(f, needed));
  // Copies only the needed bytes, so extra data at the end of the frame is dropped.
  RgbImage out{f.width, f.height,
               std::vector<std::uint8_t>(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(needed))};
  if (swap_red_blue)
    for (std::size_t i = 0; i < needed; i += 3) std::swap(out.pixels[i], out.pixels[i + 2]);
  return out;
}

}  // namespace

std::expected<platform_image::RgbImage, std::string> decode_frame(const Frame& f) {
  // Sides of at least 1 keep the casts to size_t in the decoders from wrapping, and the upper
  // limit caps the output at 16384 * 16384 * 3 = 805306368 bytes.
  if (f.width < 1 || f.height < 1 || f.width > kMaxFrameSide || f.height > kMaxFrameSide)
    return std::unexpected("frame of " + frame_size(f) + " has no usable size");
  switch (f.format) {
    case PixelFormat::mjpeg: return decode_mjpeg(f.bytes, f.width, f.height);
    case PixelFormat::yuyv: return decode_yuyv(f);
    case PixelFormat::nv12: return decode_nv12(f);
    case PixelFormat::grey: return decode_grey(f);
    case PixelFormat::rgb24: return decode_packed(f, false);
    case PixelFormat::bgr24: return decode_packed(f, true);
  }
  // Reached only when the format holds a value outside the enumerators, since each of them returns
  // above.
  return std::unexpected(std::string("unknown pixel format"));
}

}  // namespace platform_camera
