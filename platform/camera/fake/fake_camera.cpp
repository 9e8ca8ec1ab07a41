/*
 * Plays a script in place of a real camera. Opening checks the index, the scripted open failure
 * and the offered formats in that order, then hands out a camera that answers frame requests from
 * its own copy of the steps. Host and cameras share atomic counters through shared pointers, so a
 * camera can outlive its host and still count its release. A separate encoder turns an RGB image
 * into a JPEG frame for such scripts.
 */
#include "platform_camera/fake_camera.hpp"

#include <cstdio>
#include <thread>

#include <jpeglib.h>

#include "platform_camera/format_choice.hpp"

namespace platform_camera::fake {
namespace {

class FakeCamera final : public Camera {
 public:
  FakeCamera(CameraFormat format, const CameraScript& script, std::shared_ptr<std::atomic<int>> released,
             std::shared_ptr<std::atomic<int>> requests)
      : m_format(format), m_script(script), m_released(std::move(released)), m_requests(std::move(requests)) {}
  ~FakeCamera() override { ++*m_released; }

  const CameraFormat& format() const override { return m_format; }

  CameraResult<void> open_stream() override {
    if (m_script.stream_error) return std::unexpected(*m_script.stream_error);
    m_streaming = true;
    return {};
  }

  CameraResult<Frame> take_frame(std::chrono::milliseconds limit) override {
    // Counted before the checks, so failed requests count too, even those made before the stream
    // is open.
    ++*m_requests;
    if (!m_streaming) return std::unexpected(std::string("the stream is not open"));
    if (m_script.steps.empty()) return std::unexpected(std::string("no frames scripted"));
    // The index grows with each request but is capped at the last step: with 3 steps, five
    // requests play 0, 1, 2, 2, 2. The empty check above keeps size() - 1 from wrapping around.
    const FrameStep& step = m_script.steps[std::min(m_next++, m_script.steps.size() - 1)];
    // A stall wins over an error or frame in the same step and blocks the caller for the whole
    // limit.
    if (step.stall) {
      std::this_thread::sleep_for(limit);
      return std::unexpected("no frame within " + std::to_string(limit.count()) + " ms");
    }
    if (step.error) return std::unexpected(*step.error);
    if (step.frame) return *step.frame;
    return std::unexpected(std::string("empty step"));
  }

 private:
  CameraFormat m_format;
  CameraScript m_script;
  std::shared_ptr<std::atomic<int>> m_released;
  std::shared_ptr<std::atomic<int>> m_requests;
  std::size_t m_next = 0;
  bool m_streaming = false;
};

}  // namespace

FakeCameraHost::FakeCameraHost(CameraScript script) : m_script(std::move(script)) {}

CameraResult<std::unique_ptr<Camera>> FakeCameraHost::open(std::size_t index) {
  if (index != 0) return std::unexpected("no camera at index " + std::to_string(index));
  if (m_script.open_error) return std::unexpected(*m_script.open_error);
  const auto chosen = choose_format(m_script.formats);
  if (!chosen) return std::unexpected(std::string("the camera offers no format we can decode"));
  {
    std::lock_guard lock(m_mutex);
    m_chosen = chosen;
  }
  // Reached only after every check has passed, so refused opens are not counted and each count
  // pairs with one camera's release.
  ++*m_opened;
  return std::make_unique<FakeCamera>(*chosen, m_script, m_released, m_requests);
}

std::optional<CameraFormat> FakeCameraHost::chosen() const {
  std::lock_guard lock(m_mutex);
  return m_chosen;
}

Frame mjpeg_frame(const platform_image::RgbImage& image, int quality) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // libjpeg allocates this buffer and may replace it as it grows, so out and size are final only
  // after jpeg_finish_compress, and the caller frees the memory.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so it has to be set first.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    auto* row = const_cast<JSAMPROW>(image.at(0, static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Frame frame{std::vector<std::uint8_t>(out, out + size), image.width, image.height, PixelFormat::mjpeg};
  std::free(out);
  return frame;
}

}  // namespace platform_camera::fake
