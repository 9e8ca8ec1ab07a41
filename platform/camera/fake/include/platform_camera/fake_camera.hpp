#pragma once
// A scripted camera for tests: the formats a device offers, failures at each step, and what each
// frame request gets (a frame, an error, or nothing until the caller's bound runs out). Counts
// opens and releases, so a test can see that every path lets the device go.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform_camera/camera.hpp"
#include "platform_image/rgb_image.hpp"

namespace platform_camera::fake {

struct FrameStep {
  std::optional<Frame> frame;
  std::optional<std::string> error;
  bool stall = false;  // never delivers: the request ends at its bound
};

struct CameraScript {
  std::vector<CameraFormat> formats;  // what camera 0 offers
  std::optional<std::string> open_error;
  std::optional<std::string> stream_error;
  std::vector<FrameStep> steps;  // one per frame request; the last one repeats
};

class FakeCameraHost final : public CameraHost {
 public:
  explicit FakeCameraHost(CameraScript script);
  CameraResult<std::unique_ptr<Camera>> open(std::size_t index) override;

  int opened() const { return m_opened->load(); }
  int released() const { return m_released->load(); }
  int frames_requested() const { return m_requests->load(); }
  // The format the last opened camera was given.
  std::optional<CameraFormat> chosen() const;

 private:
  CameraScript m_script;
  std::shared_ptr<std::atomic<int>> m_opened = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> m_released = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> m_requests = std::make_shared<std::atomic<int>>(0);
  mutable std::mutex m_mutex;
  std::optional<CameraFormat> m_chosen;
};

// An MJPEG frame of the image (libjpeg, baseline, 4:2:0) for scripting cameras and benchmarks.
Frame mjpeg_frame(const platform_image::RgbImage& image, int quality = 85);

}  // namespace platform_camera::fake
