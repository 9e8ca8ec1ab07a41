/*
 * Chooses the capture format to use from those a camera offers, and gives pixel formats printable
 * names. Entries without a positive width and height are passed over. The rest are ranked by frame
 * rate, then by picture area, then by pixel format, in one pass that keeps the best so far.
 */
#include "platform_camera/format_choice.hpp"

#include <tuple>

namespace platform_camera {
namespace {

// Lower is preferred among formats of equal rate and size.
int preference(PixelFormat format) {
  switch (format) {
    case PixelFormat::mjpeg: return 0;
    case PixelFormat::yuyv: return 1;
    case PixelFormat::nv12: return 2;
    case PixelFormat::rgb24: return 3;
    case PixelFormat::bgr24: return 4;
    case PixelFormat::grey: return 5;
  }
  return 6;
}

bool usable(const CameraFormat& f) { return f.width > 0 && f.height > 0; }

// Compares rates exactly: 30000/1001 is below 30/1.
bool higher_rate(const FrameRate& a, const FrameRate& b) {
  // A zero denominator turns the rate into 0/1, so it loses to a real one. Cross-multiplying
  // avoids division: 30/1 against 30000/1001 compares 30030 with 30000.
  const std::uint64_t da = a.denominator ? a.denominator : 1, db = b.denominator ? b.denominator : 1;
  const std::uint64_t na = a.denominator ? a.numerator : 0, nb = b.denominator ? b.numerator : 0;
  return na * db > nb * da;
}

bool better(const CameraFormat& a, const CameraFormat& b) {
  if (higher_rate(a.rate, b.rate)) return true;
  if (higher_rate(b.rate, a.rate)) return false;
  const long long area_a = static_cast<long long>(a.width) * a.height,
                  area_b = static_cast<long long>(b.width) * b.height;
  if (area_a != area_b) return area_a > area_b;
  return preference(a.pixel_format) < preference(b.pixel_format);
}

}  // namespace

const char* name_of(PixelFormat format) {
  switch (format) {
    case PixelFormat::mjpeg: return "MJPEG";
    case PixelFormat::yuyv: return "YUYV";
    case PixelFormat::nv12: return "NV12";
    case PixelFormat::grey: return "GREY";
    case PixelFormat::rgb24: return "RGB24";
    case PixelFormat::bgr24: return "BGR24";
  }
  return "unknown";
}

std::optional<CameraFormat> choose_format(std::span<const CameraFormat> offered) {
  std::optional<CameraFormat> best;
  // A later entry must be strictly better to replace the current one, so the first of equals wins.
  // An empty list gives nullopt.
  for (const auto& f : offered)
    if (usable(f) && (!best || better(f, *best))) best = f;
  return best;
}

}  // namespace platform_camera
