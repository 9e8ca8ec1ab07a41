/*
 * Supplies face images for tests: a photo loaded from a cache folder, and variants computed from
 * it with OpenCV. The variants wrap RgbImage pixel buffers in cv::Mat headers, so drawing on the
 * Mat writes straight into the image that is returned.
 */
#include "native_testing/face_photo.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "platform_image/png.hpp"
#include "process/child.hpp"

#ifndef FETCH_FACE_PHOTO
#error "FETCH_FACE_PHOTO must name the fetch script"
#endif

namespace native_testing {

namespace fs = std::filesystem;
using platform_image::RgbImage;

fs::path fixture_cache(const fs::path& build_dir) { return build_dir / "test-fixtures"; }

namespace {

std::expected<RgbImage, std::string> load_face_photo(const fs::path& cache_dir) {
  const fs::path photo = cache_dir / "astronaut.png";
  if (!fs::exists(photo)) {
    // Success needs both exit code 0 and the file in place, so a script that ends well without
    // producing it still counts as failed.
    auto run = process::run_capture(FETCH_FACE_PHOTO, {cache_dir.string()});
    if (!run) return std::unexpected("cannot run fetch-face-photo: " + run.error());
    if (run->status.code != 0 || !fs::exists(photo))
      return std::unexpected("fetch-face-photo failed (exit " + std::to_string(run->status.code) + ")");
  }
  std::ifstream in(photo, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto image = platform_image::decode_png(bytes);
  if (!image) return std::unexpected(photo.string() + ": " + image.error());
  return std::move(*image);
}

}  // namespace

// The lock is held through loading, so parallel callers cause one fetch. Failures are kept too and
// not retried. Map nodes do not move, so returned references survive later insertions.
const std::expected<RgbImage, std::string>& face_photo(const fs::path& cache_dir) {
  static std::mutex mutex;
  static std::map<fs::path, std::expected<RgbImage, std::string>> loaded;
  std::lock_guard lock(mutex);
  auto it = loaded.find(cache_dir);
  if (it == loaded.end()) it = loaded.emplace(cache_dir, load_face_photo(cache_dir)).first;
  return it->second;
}

RgbImage camera_frame(const RgbImage& photo, double scale, int width, int height, int shift_x) {
  const cv::Mat src(photo.height, photo.width, CV_8UC3, const_cast<std::uint8_t*>(photo.pixels.data()));
  cv::Mat scaled;
  cv::resize(src, scaled, cv::Size(), scale, scale, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
  RgbImage out{width, height, std::vector<std::uint8_t>(RgbImage::byte_size(width, height), 96)};
  cv::Mat canvas(height, width, CV_8UC3, out.pixels.data());
  const cv::Rect place((width - scaled.cols) / 2 + shift_x, (height - scaled.rows) / 2, scaled.cols, scaled.rows);
  // Crops what the shift pushes off the canvas: a 512-pixel-wide photo shifted by 500 on 1280
  // starts at 884 and shows 396 columns.
  const cv::Rect visible = place & cv::Rect(0, 0, width, height);
  scaled(cv::Rect(visible.x - place.x, visible.y - place.y, visible.width, visible.height)).copyTo(canvas(visible));
  return out;
}

RgbImage with_eyes_blurred(const RgbImage& photo) {
  RgbImage out = photo;
  cv::Mat canvas(out.height, out.width, CV_8UC3, out.pixels.data());
  // The photo's eyes sit around (203, 101) and (248, 102).
  for (const cv::Rect eye : {cv::Rect(183, 86, 40, 32), cv::Rect(228, 86, 40, 32)}) {
    // A view into out, so the blur changes the copy in place.
    cv::Mat region = canvas(eye & cv::Rect(0, 0, out.width, out.height));
    cv::GaussianBlur(region, region, cv::Size(0, 0), 6.0);
  }
  return out;
}

}  // namespace native_testing
