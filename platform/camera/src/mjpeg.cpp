// MJPEG frames through libjpeg-turbo. libjpeg reports a fatal error by calling error_exit, which
// must not return; ours jumps back to the one function below that called setjmp. Only libjpeg's C
// frames lie between, and that function keeps no object with a destructor, so the jump skips no
// cleanup.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

#include "platform_camera/decode.hpp"

namespace platform_camera {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool truncated;
};

void on_error_exit(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings are not printed; a stream that ends early is remembered (libjpeg would pad it with grey).
void on_emit_message(j_common_ptr cinfo, int level) {
  auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) errors->truncated = true;
}

void silent_output(j_common_ptr) {}

enum class Outcome { ok, failed, no_image, other_size, incomplete };

struct Decoded {
  Outcome outcome;
  unsigned width, height;
};

// Decodes into `out` (width × height × 3 bytes, allocated by the caller) when the stream's size is
// width × height.
Decoded run_decompress(const unsigned char* data, unsigned long size, unsigned char* out, unsigned width,
                       unsigned height, ErrorManager* errors) {
  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&errors->pub);
  errors->pub.error_exit = on_error_exit;
  errors->pub.emit_message = on_emit_message;
  errors->pub.output_message = silent_output;
  errors->truncated = false;
  if (setjmp(errors->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return {Outcome::failed, 0, 0};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  if (jpeg_read_header(&cinfo, FALSE) != JPEG_HEADER_OK) {  // tables only
    jpeg_destroy_decompress(&cinfo);
    return {Outcome::no_image, 0, 0};
  }
  if (cinfo.image_width != width || cinfo.image_height != height) {
    const Decoded other{Outcome::other_size, cinfo.image_width, cinfo.image_height};
    jpeg_destroy_decompress(&cinfo);
    return other;
  }
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_width != width || cinfo.output_height != height || cinfo.output_components != 3) {
    const Decoded other{Outcome::other_size, cinfo.output_width, cinfo.output_height};
    jpeg_destroy_decompress(&cinfo);
    return other;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out + static_cast<std::size_t>(cinfo.output_scanline) * width * 3;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
  }
  const bool complete = cinfo.output_scanline == cinfo.output_height && !errors->truncated;
  const bool finished = complete && jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return {finished ? Outcome::ok : Outcome::incomplete, width, height};
}

}  // namespace

std::expected<platform_image::RgbImage, std::string> decode_mjpeg(std::span<const std::uint8_t> jpeg, int width,
                                                                  int height) {
  if (width < 1 || height < 1 || width > kMaxFrameSide || height > kMaxFrameSide)
    return std::unexpected("MJPEG frame of " + std::to_string(width) + "x" + std::to_string(height) +
                           " has no usable size");
  if (jpeg.empty()) return std::unexpected(std::string("empty MJPEG frame"));
  platform_image::RgbImage out{width, height,
                               std::vector<std::uint8_t>(platform_image::RgbImage::byte_size(width, height))};
  ErrorManager errors;
  const Decoded d = run_decompress(jpeg.data(), static_cast<unsigned long>(jpeg.size()), out.pixels.data(),
                                   static_cast<unsigned>(width), static_cast<unsigned>(height), &errors);
  switch (d.outcome) {
    case Outcome::ok: return out;
    case Outcome::failed: return std::unexpected(std::string(errors.message));
    case Outcome::no_image: return std::unexpected(std::string("no image in the JPEG file"));
    case Outcome::other_size:
      return std::unexpected("MJPEG frame decodes to " + std::to_string(d.width) + "x" + std::to_string(d.height) +
                             ", the format says " + std::to_string(width) + "x" + std::to_string(height));
    case Outcome::incomplete: return std::unexpected(std::string("MJPEG frame ends before its image is complete"));
  }
  return std::unexpected(std::string("MJPEG decoding failed"));
}

}  // namespace platform_camera
