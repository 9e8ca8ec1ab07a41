// Face and eyes with OpenCV's Haar cascades (Debian's opencv-data). The cascades are loaded once and
// shared; a classifier is not documented as safe to run from two threads at once, so detection
// holds a lock.
#include "velmora_native/measure_ipd.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

#include "velmora_native/face_geometry.hpp"

#ifndef SONAVOX_HAAR_DIR
#error "SONAVOX_HAAR_DIR must name the folder of OpenCV's Haar cascades"
#endif

namespace velmora_native {
namespace {

enum Code : int32_t { measured = 0, bad_input = 1, detector_failed = 2, no_face = 3, no_pupils = 4 };

struct Detectors {
  cv::CascadeClassifier face;
  cv::CascadeClassifier eye;
  bool loaded = false;
  std::mutex mutex;
};

Detectors& detectors() {
  static Detectors* d = [] {
    auto* out = new Detectors;  // kept for the life of the process
    try {
      out->loaded = out->face.load(SONAVOX_HAAR_DIR "/haarcascade_frontalface_alt2.xml") &&
                    out->eye.load(SONAVOX_HAAR_DIR "/haarcascade_eye.xml");
    } catch (const cv::Exception&) {
      out->loaded = false;
    }
    return out;
  }();
  return *d;
}

std::vector<Box> boxes_of(const std::vector<cv::Rect>& rects, int dx = 0, int dy = 0) {
  std::vector<Box> out;
  for (const auto& r : rects) out.push_back({r.x + dx, r.y + dy, r.width, r.height});
  return out;
}

int32_t measure(const uint8_t* rgb, int32_t width, int32_t height, double* out_ipd_px) {
  Detectors& d = detectors();
  if (!d.loaded) return detector_failed;
  // Wraps the caller's bytes; nothing is copied until the grey conversion.
  const cv::Mat image(height, width, CV_8UC3, const_cast<uint8_t*>(rgb));
  cv::Mat grey;
  cv::cvtColor(image, grey, cv::COLOR_RGB2GRAY);

  // Faces are found on a copy at most 640 pixels long, eyes at full resolution: a face in the
  // measurable range spans well over 50 pixels of that copy, and the search takes half the time.
  const double shrink = std::min(1.0, 640.0 / std::max(width, height));
  cv::Mat small;
  if (shrink < 1.0) cv::resize(grey, small, cv::Size(), shrink, shrink, cv::INTER_AREA);
  else small = grey;
  const int min_face = std::max(24, std::min(small.cols, small.rows) / 12);

  std::lock_guard lock(d.mutex);
  std::vector<cv::Rect> faces;
  d.face.detectMultiScale(small, faces, 1.1, 4, 0, cv::Size(min_face, min_face));
  for (auto& f : faces)
    f = cv::Rect(cvRound(f.x / shrink), cvRound(f.y / shrink), cvRound(f.width / shrink), cvRound(f.height / shrink));
  const auto face_boxes = boxes_of(faces);
  const auto face = largest_face(face_boxes);
  if (!face) return no_face;

  const Box band = eye_band(*face);
  const cv::Rect band_rect = cv::Rect(band.x, band.y, band.width, band.height) & cv::Rect(0, 0, width, height);
  if (band_rect.empty()) return no_pupils;
  std::vector<cv::Rect> eyes;
  const int min_eye = std::max(8, face->width / 10);
  d.eye.detectMultiScale(grey(band_rect), eyes, 1.1, 3, 0, cv::Size(min_eye, min_eye),
                         cv::Size(face->width / 2, face->width / 2));
  const auto eye_boxes = boxes_of(eyes, band_rect.x, band_rect.y);
  const auto pupils = pupils_of(*face, eye_boxes);
  if (!pupils) return no_pupils;
  *out_ipd_px = distance(pupils->left, pupils->right);
  return measured;
}

}  // namespace
}  // namespace velmora_native

extern "C" int32_t velmora_measure_ipd_px(const uint8_t* rgb, int32_t width, int32_t height, double* out_ipd_px) {
  if (!rgb || !out_ipd_px || width < 1 || height < 1) return velmora_native::bad_input;
  try {
    return velmora_native::measure(rgb, width, height, out_ipd_px);
  } catch (...) {
    // Nothing may unwind into a C caller.
    return velmora_native::detector_failed;
  }
}
