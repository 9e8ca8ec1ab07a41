#pragma once
// How far the user sits from the screen, from one camera frame: the pupils of the largest face,
// a pinhole camera and an assumed distance between the pupils.
//
// Camera 0 is opened with its fastest decodable format; three frames are taken and dropped (the
// camera settles its exposure), the fourth is measured. Each frame wait is bounded, and the camera
// is released before the answer, on every path. One measurement runs at a time: a second one
// while the camera is in use fails at once instead of queueing behind it.
//
// Settings, read at every call: T3_WEBCAM_FOV_DEG (horizontal field of view in degrees, default 60)
// and T3_IPD_MEAN_MM (distance between the pupils, default 63).
//
// Errors are short codes the page tells apart: "camera_open_fail:", "stream_open_fail:",
// "frame_fail:" and "decode_fail:" followed by the camera layer's description; "cgimage_fail",
// "vision_perform_fail", "no_face", "no_pupils", "vision_fail:<code>", "bad_ipd", and
// "out_of_band:<distance with one decimal>".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform_camera/camera.hpp"

namespace viewing_distance {

using EnvLookup = std::function<const char*(const char* name)>;

// A setting's value: a whole decimal floating-point number (optional sign, digits with an optional
// fraction and exponent, or "inf", "infinity" or "nan" in any case), nothing else, no blanks.
std::optional<double> parse_setting(std::string_view text);

// The distance in centimetres for a pupil distance of `ipd_px` in a frame `frame_width` pixels wide.
// Errors: "bad_ipd" (not above 0), "out_of_band:<d>" (outside 30..150 or not finite).
base::Result<double> distance_cm(int frame_width, double ipd_px, const EnvLookup& env);

// "d" with one decimal; "inf", "-inf" and "NaN" for the values that have no digits.
std::string one_decimal(double d);

// The command's error for a face measurement code other than 0.
std::string measurement_error(std::int32_t code);

struct Options {
  std::chrono::milliseconds frame_wait{2000};  // per frame
};

base::Result<double> measure(platform_camera::CameraHost& cameras, const EnvLookup& env, const Options& options = {});

// The command `measure_viewing_distance_cm`: the distance as a JSON number. Blocking for up to four
// frame waits plus the face search: run it off the GTK main thread.
base::Result<base::Json> measure_viewing_distance_cm(platform_camera::CameraHost& cameras);

// The cameras of this machine (V4L2).
std::shared_ptr<platform_camera::CameraHost> default_cameras();

}  // namespace viewing_distance
