#pragma once
// The camera layer: open a camera by its index in the system's device list, start its stream, take
// frames, and close it by releasing the camera object. A backend implements CameraHost (V4L2 in
// v4l2_camera.hpp, a scripted fake for tests). Errors are the layer's own description of what
// failed.
//
// A camera is always opened with the format of the highest frame rate among those that
// `decode_frame` turns into RGB (see format_choice.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace platform_camera {

enum class PixelFormat : std::uint8_t { mjpeg, yuyv, nv12, grey, rgb24, bgr24 };
const char* name_of(PixelFormat format);

// Frames per second as the fraction the device states (30000/1001); 0/1 when it states none.
struct FrameRate {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 1;
  double value() const { return denominator ? static_cast<double>(numerator) / denominator : 0.0; }
};

struct CameraFormat {
  PixelFormat pixel_format = PixelFormat::mjpeg;
  int width = 0;
  int height = 0;
  FrameRate rate;
};

// One frame as the device delivered it: compressed (MJPEG) or packed rows without padding.
struct Frame {
  std::vector<std::uint8_t> bytes;
  int width = 0;
  int height = 0;
  PixelFormat format = PixelFormat::mjpeg;
};

template <class T>
using CameraResult = std::expected<T, std::string>;

// An opened camera. Destroying it stops the stream and releases the device.
class Camera {
 public:
  virtual ~Camera() = default;
  virtual const CameraFormat& format() const = 0;
  virtual CameraResult<void> open_stream() = 0;
  // Waits for the next frame, at most `limit`.
  virtual CameraResult<Frame> take_frame(std::chrono::milliseconds limit) = 0;
};

class CameraHost {
 public:
  virtual ~CameraHost() = default;
  virtual CameraResult<std::unique_ptr<Camera>> open(std::size_t index) = 0;
};

}  // namespace platform_camera
