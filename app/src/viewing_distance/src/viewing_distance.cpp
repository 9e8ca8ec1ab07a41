/*
 * Turns one camera frame into a distance in centimetres. measure takes the frame, lets go of the
 * camera, decodes the image, has the pupil distance measured in pixels and passes it to
 * distance_cm, which applies the pinhole formula with the settings from the environment. A
 * process-wide mutex admits one measurement at a time. Setting parsing and number formatting are
 * kept independent of the locale, so a decimal comma in the app's language changes neither.
 */
#include "viewing_distance/viewing_distance.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "platform_camera/decode.hpp"
#include "platform_camera/v4l2_camera.hpp"
#include "velmora_native/measure_ipd.h"

namespace viewing_distance {
namespace {

constexpr double kDefaultHalfAngle = 0.5235987755982988;  // half of 60 degrees
constexpr double kDefaultIpdMm = 63.0;
constexpr double kPi = 3.14159265358979323846;
constexpr int kDiscardedFrames = 3;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Counts the digits from position i; an i at or past the end gives 0, which lets is_decimal look
// beyond a trailing point.
std::size_t digits_at(std::string_view s, std::size_t i) {
  std::size_t n = 0;
  while (i + n < s.size() && is_digit(s[i + n])) ++n;
  return n;
}

// Only a is folded to lower case, so b must be passed in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != b[i]) return false;
  }
  return true;
}

// Digits with an optional fraction (".5" and "5." count), then an optional exponent.
bool is_decimal(std::string_view s) {
  std::size_t i = digits_at(s, 0);
  std::size_t mantissa = i;
  if (i < s.size() && s[i] == '.') {
    const std::size_t fraction = digits_at(s, i + 1);
    mantissa += fraction;
    i += 1 + fraction;
  }
  // Refuses text without a digit around the point, such as "." or "e5".
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exponent = digits_at(s, i);
    if (exponent == 0) return false;
    i += exponent;
  }
  // Leftover characters make the text invalid, so "60deg" and "60 " are refused.
  return i == s.size();
}

// An unset variable and an unreadable value both give nothing, so the caller falls back to its
// default in either case.
std::optional<double> setting(const EnvLookup& env, const char* name) {
  const char* value = env(name);
  if (!value) return std::nullopt;
  return parse_setting(value);
}

// Only one camera session at a time: a device streams to one reader.
std::mutex& camera_in_use() {
  static std::mutex m;
  return m;
}

}  // namespace

// The sign is taken off here and applied at the end, so a second one, as in "+-5", fails
// is_decimal.
std::optional<double> parse_setting(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
    return negative ? -INFINITY : INFINITY;
  if (equals_ignoring_case(body, "nan")) return std::nan("");
  if (!is_decimal(body)) return std::nullopt;
  // strtod in the C locale whatever the app's locale says the decimal point is; overflow gives
  // infinity and underflow zero, as any float parse does.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string copy(body);
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, c_locale);
  // strtod_l must have consumed the whole copy; otherwise the value is refused.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return negative ? -value : value;
}

std::string one_decimal(double d) {
  if (std::isnan(d)) return "NaN";
  // to_chars: the app's locale (set by GTK) must not turn the point into a comma.
  char text[400];
  // The buffer holds any double: the largest has 309 digits before the point, plus a sign, the
  // point and one decimal.
  const auto [end, ec] = std::to_chars(text, text + sizeof text, d, std::chars_format::fixed, 1);
  return ec == std::errc() ? std::string(text, end) : std::string("NaN");
}

// By similar triangles, distance is real pupil distance times focal length over pupil distance in
// pixels. With the defaults, a frame 1280 wide and 120 pixels between the pupils, the focal length
// is 640 / tan(30°), about 1108.5 pixels, and the distance 63 × 1108.5 / 1200, about 58.2 cm.
base::Result<double> distance_cm(int frame_width, double ipd_px, const EnvLookup& env) {
  // Written as a negation so that NaN is refused too.
  if (!(ipd_px > 0)) return std::unexpected(std::string("bad_ipd"));
  const auto fov = setting(env, "T3_WEBCAM_FOV_DEG");
  const double half_angle = fov ? *fov * kPi / 180.0 * 0.5 : kDefaultHalfAngle;
  const double ipd_mm = setting(env, "T3_IPD_MEAN_MM").value_or(kDefaultIpdMm);
  const double focal_px = (frame_width / 2.0) / std::tan(half_angle);
  // The factor 10 converts millimetres to centimetres.
  const double d = ipd_mm * focal_px / (ipd_px * 10.0);
  // Odd settings end up here: a field of view of 0 makes the tangent 0 and the distance infinite,
  // reported as "out_of_band:inf".
  if (std::isfinite(d) && d >= 30.0 && d <= 150.0) return d;
  return std::unexpected("out_of_band:" + one_decimal(d));
}

std::string measurement_error(std::int32_t code) {
  switch (code) {
    case 1: return "cgimage_fail";
    case 2: return "vision_perform_fail";
    case 3: return "no_face";
    case 4: return "no_pupils";
    default: return "vision_fail:" + std::to_string(code);
  }
}

base::Result<double> measure(platform_camera::CameraHost& cameras, const EnvLookup& env, const Options& options) {
  // Held until the function returns, so decoding and the face search also count as busy.
  std::unique_lock busy(camera_in_use(), std::try_to_lock);
  if (!busy) return std::unexpected(std::string("camera_open_fail:the camera is in use by another measurement"));

  platform_camera::Frame frame;
  {
    auto camera = cameras.open(0);
    if (!camera) return std::unexpected("camera_open_fail:" + camera.error());
    if (auto stream = (*camera)->open_stream(); !stream) return std::unexpected("stream_open_fail:" + stream.error());
    // Failures of the dropped frames are ignored; only the fourth decides. With the default wait,
    // the four calls may take up to 8 seconds together.
    for (int i = 0; i < kDiscardedFrames; ++i) (void)(*camera)->take_frame(options.frame_wait);
    auto taken = (*camera)->take_frame(options.frame_wait);
    if (!taken) return std::unexpected("frame_fail:" + taken.error());
    // Moved to the outer variable because the camera goes out of scope at the end of this block.
    frame = std::move(*taken);
  }  // the camera is released here, before the face search

  auto image = platform_camera::decode_frame(frame);
  if (!image) return std::unexpected("decode_fail:" + image.error());
  double ipd_px = 0;
  // ipd_px is used only when the code is 0.
  const std::int32_t code = velmora_measure_ipd_px(image->pixels.data(), image->width, image->height, &ipd_px);
  if (code != 0) return std::unexpected(measurement_error(code));
  return distance_cm(image->width, ipd_px, env);
}

base::Result<base::Json> measure_viewing_distance_cm(platform_camera::CameraHost& cameras) {
  auto d = measure(cameras, [](const char* name) { return std::getenv(name); });
  if (!d) return std::unexpected(d.error());
  return base::Json(*d);
}

std::shared_ptr<platform_camera::CameraHost> default_cameras() { return platform_camera::make_v4l2_cameras(); }

}  // namespace viewing_distance
