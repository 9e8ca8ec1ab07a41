/*
 * Finds V4L2 capture devices in a directory and streams frames from them through memory-mapped
 * buffers. Opening by index walks the video nodes, lists what the device offers, lets
 * choose_format pick, sets that on the driver and moves the descriptor into a camera object. The
 * stream has to be opened before a frame can be taken. A frame is copied out of its buffer before
 * the buffer goes back to the driver. The descriptor and the mappings sit in move-only owners, so
 * an early error return releases them.
 */
#include "platform_camera/v4l2_camera.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform_camera/decode.hpp"
#include "platform_camera/format_choice.hpp"

namespace platform_camera {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The number asked for; the driver may grant another, and open_stream works with the count written
// back.
constexpr unsigned kBufferCount = 4;

std::string system_error(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// Repeats a call that a signal interrupted, so a negative result means some other failure, with
// errno still set for the caller.
int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do r = ::ioctl(fd, request, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

// Owns a descriptor. A move leaves -1 behind, so the destructor closes it once; a negative value
// from a failed open is not closed.
class DeviceFd {
 public:
  explicit DeviceFd(int fd) : m_fd(fd) {}
  DeviceFd(DeviceFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  DeviceFd& operator=(DeviceFd&&) = delete;
  ~DeviceFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// Two driver codes share mjpeg. nullopt marks a format with no counterpart here: offered_formats
// skips it and configure refuses it.
std::optional<PixelFormat> pixel_format_of(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return PixelFormat::mjpeg;
    case V4L2_PIX_FMT_YUYV: return PixelFormat::yuyv;
    case V4L2_PIX_FMT_NV12: return PixelFormat::nv12;
    case V4L2_PIX_FMT_GREY: return PixelFormat::grey;
    case V4L2_PIX_FMT_RGB24: return PixelFormat::rgb24;
    case V4L2_PIX_FMT_BGR24: return PixelFormat::bgr24;
    default: return std::nullopt;
  }
}

std::uint32_t fourcc_of(PixelFormat format) {
  switch (format) {
    case PixelFormat::mjpeg: return V4L2_PIX_FMT_MJPEG;
    case PixelFormat::yuyv: return V4L2_PIX_FMT_YUYV;
    case PixelFormat::nv12: return V4L2_PIX_FMT_NV12;
    case PixelFormat::grey: return V4L2_PIX_FMT_GREY;
    case PixelFormat::rgb24: return V4L2_PIX_FMT_RGB24;
    case PixelFormat::bgr24: return V4L2_PIX_FMT_BGR24;
  }
  return 0;
}

// Bytes per pixel of a packed format's first plane; 0 for compressed data.
int packed_bytes_per_pixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::yuyv: return 2;
    // The first plane has one luma byte per pixel. The interleaved chroma rows are equally wide in
    // bytes, so copy_out can use this value for both planes.
    case PixelFormat::nv12:
    case PixelFormat::grey: return 1;
    case PixelFormat::rgb24:
    case PixelFormat::bgr24: return 3;
    case PixelFormat::mjpeg: return 0;
  }
  return 0;
}

// Capture nodes in numeric order (/dev/video2 before /dev/video10).
std::vector<fs::path> video_nodes(const fs::path& dir) {
  std::vector<std::pair<long, fs::path>> nodes;
  std::error_code ec;
  // With the error code passed in, a directory that cannot be opened gives an empty list instead
  // of an exception.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("video") || name.size() == 5) continue;
    const std::string digits = name.substr(5);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // Nine digits keep std::stol in range even where long has 32 bits: 999999999 is below
    // 2147483647.
    if (digits.size() > 9) continue;
    nodes.emplace_back(std::stol(digits), entry.path());
  }
  std::sort(nodes.begin(), nodes.end());
  std::vector<fs::path> out;
  for (auto& n : nodes) out.push_back(std::move(n.second));
  return out;
}

bool captures_video(int fd) {
  v4l2_capability cap{};
  if (xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) return false;
  // When this flag is set, capabilities describes the whole physical device and device_caps just
  // this node. Without the distinction, a camera's metadata node could pass for a second camera.
  const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

// The highest frame rate the device offers for one size; 0/1 when it does not say.
FrameRate best_rate(int fd, std::uint32_t fourcc, std::uint32_t width, std::uint32_t height) {
  FrameRate best;
  v4l2_frmivalenum ival{};
  ival.pixel_format = fourcc;
  ival.width = width;
  ival.height = height;
  auto faster = [&](const v4l2_fract& interval) {
    // A frame interval of n/d seconds is d/n frames per second.
    const FrameRate rate{interval.denominator, interval.numerator};
    // A zero numerator would become a zero denominator in the rate, so such an interval is
    // skipped. From a best of 0/1, an interval of 1/30 s gives 30/1 and wins, since 30 * 1 > 0 *
    // 1.
    if (interval.numerator && static_cast<std::uint64_t>(rate.numerator) * best.denominator >
                                  static_cast<std::uint64_t>(best.numerator) * rate.denominator)
      best = rate;
  };
  // The driver ends the list by failing the call for an index past the last one. If the first call
  // fails, the initial rate is returned.
  for (ival.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) == 0; ++ival.index) {
    if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      faster(ival.discrete);
    } else {
      // A stepwise or continuous range is described by a single entry, and its shortest interval
      // is its highest rate.
      faster(ival.stepwise.min);
      break;
    }
  }
  return best;
}

// Builds the list for choose_format: one entry per decodable pixel format and size, with the best
// rate for that pair.
std::vector<CameraFormat> offered_formats(int fd) {
  std::vector<CameraFormat> out;
  v4l2_fmtdesc desc{};
  desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (desc.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
    const auto format = pixel_format_of(desc.pixelformat);
    if (!format) continue;
    v4l2_frmsizeenum size{};
    size.pixel_format = desc.pixelformat;
    for (size.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
      std::uint32_t w, h;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        w = size.discrete.width;
        h = size.discrete.height;
      } else {
        // A range of sizes also comes as one entry; its largest size stands for it, and the loop
        // stops below.
        w = size.stepwise.max_width;
        h = size.stepwise.max_height;
      }
      if (w && h && w <= static_cast<std::uint32_t>(kMaxFrameSide) && h <= static_cast<std::uint32_t>(kMaxFrameSide))
        out.push_back({*format, static_cast<int>(w), static_cast<int>(h), best_rate(fd, desc.pixelformat, w, h)});
      if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
    }
  }
  return out;
}

// Owns one mapped buffer. The vector may move its elements as it grows, so the move leaves
// MAP_FAILED behind and the memory is unmapped once.
class Mapping {
 public:
  Mapping(void* data, std::size_t length) : m_data(data), m_length(length) {}
  Mapping(Mapping&& other) noexcept
      : m_data(std::exchange(other.m_data, MAP_FAILED)), m_length(std::exchange(other.m_length, 0)) {}
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping() {
    if (m_data != MAP_FAILED) ::munmap(m_data, m_length);
  }
  const std::uint8_t* bytes() const { return static_cast<const std::uint8_t*>(m_data); }
  std::size_t length() const { return m_length; }

 private:
  void* m_data;
  std::size_t m_length;
};

class V4l2Camera final : public Camera {
 public:
  V4l2Camera(DeviceFd fd, CameraFormat format, std::uint32_t bytes_per_line)
      : m_fd(std::move(fd)), m_format(format), m_bytes_per_line(bytes_per_line) {}

  // Undoes open_stream in reverse. The two flags record how far it got, so a half-opened stream is
  // cleaned up too. Requesting zero buffers makes the driver free its own, and m_fd closes after
  // this body, once the calls that need it are done.
  ~V4l2Camera() override {
    if (m_streaming) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      xioctl(m_fd.get(), VIDIOC_STREAMOFF, &type);
    }
    m_buffers.clear();  // unmapped before the buffers are freed and the device closed
    if (m_requested) {
      v4l2_requestbuffers none{};
      none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      none.memory = V4L2_MEMORY_MMAP;
      xioctl(m_fd.get(), VIDIOC_REQBUFS, &none);
    }
  }

  const CameraFormat& format() const override { return m_format; }

  CameraResult<void> open_stream() override {
    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(m_fd.get(), VIDIOC_REQBUFS, &request) < 0) return std::unexpected(system_error("VIDIOC_REQBUFS", errno));
    // Set as soon as the driver accepts the request, so that a failure further down still leads
    // the destructor to release the buffers.
    m_requested = true;
    if (request.count == 0) return std::unexpected(std::string("the device granted no buffers"));
    // VIDIOC_QUERYBUF fills in the length and the offset that mmap needs to identify the buffer.
    // Buffers are queued before streaming starts so the driver has somewhere to write.
    for (std::uint32_t i = 0; i < request.count; ++i) {
      v4l2_buffer buf = plain_buffer(i);
      if (xioctl(m_fd.get(), VIDIOC_QUERYBUF, &buf) < 0) return std::unexpected(system_error("VIDIOC_QUERYBUF", errno));
      void* data = ::mmap(nullptr, buf.length, PROT_READ, MAP_SHARED, m_fd.get(), buf.m.offset);
      if (data == MAP_FAILED) return std::unexpected(system_error("mmap", errno));
      // The mapping gets its owner before the next call, so a failure to queue does not leak it.
      m_buffers.emplace_back(data, buf.length);
      if (xioctl(m_fd.get(), VIDIOC_QBUF, &buf) < 0) return std::unexpected(system_error("VIDIOC_QBUF", errno));
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(m_fd.get(), VIDIOC_STREAMON, &type) < 0) return std::unexpected(system_error("VIDIOC_STREAMON", errno));
    m_streaming = true;
    return {};
  }

  CameraResult<Frame> take_frame(std::chrono::milliseconds limit) override {
    if (!m_streaming) return std::unexpected(std::string("the stream is not open"));
    // Fixed once, so retries after a signal or an empty queue do not lengthen the total wait.
    const auto deadline = Clock::now() + limit;
    for (;;) {
      // Less than a millisecond left truncates to 0, which makes poll check without waiting. The
      // timeout is reported once the deadline is at least 1 ms past.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() < 0) return std::unexpected("no frame within " + std::to_string(limit.count()) + " ms");
      pollfd p{m_fd.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return std::unexpected(system_error("poll", errno));
      // Zero is a timeout and a negative value here is EINTR; both return to the deadline check.
      if (ready <= 0) continue;
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
        return std::unexpected(std::string("the device stopped streaming"));
      // Index 0 is a placeholder: VIDIOC_DQBUF overwrites it with the index of the buffer it hands
      // over.
      v4l2_buffer buf = plain_buffer(0);
      if (xioctl(m_fd.get(), VIDIOC_DQBUF, &buf) < 0) {
        // The node was opened non-blocking, so EAGAIN means no filled buffer is waiting yet.
        if (errno == EAGAIN) continue;
        return std::unexpected(system_error("VIDIOC_DQBUF", errno));
      }
      // Copy first, because the driver may overwrite the buffer once it is queued again. An error
      // from copy_out is held until after the requeue, so a damaged frame does not cost the stream
      // a buffer.
      auto frame = copy_out(buf);
      if (xioctl(m_fd.get(), VIDIOC_QBUF, &buf) < 0) return std::unexpected(system_error("VIDIOC_QBUF", errno));
      return frame;
    }
  }

 private:
  static v4l2_buffer plain_buffer(std::uint32_t index) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = index;
    return buf;
  }

  CameraResult<Frame> copy_out(const v4l2_buffer& buf) const {
    if (buf.index >= m_buffers.size()) return std::unexpected(std::string("the driver returned an unknown buffer"));
    if (buf.flags & V4L2_BUF_FLAG_ERROR) return std::unexpected(std::string("the driver marked the frame as damaged"));
    const Mapping& map = m_buffers[buf.index];
    // Capped at the mapped length, so the byte count the driver reports cannot carry the copy past
    // the mapping.
    const std::size_t used = std::min<std::size_t>(buf.bytesused, map.length());
    Frame frame{{}, m_format.width, m_format.height, m_format.pixel_format};
    const int bpp = packed_bytes_per_pixel(m_format.pixel_format);
    const std::size_t row = static_cast<std::size_t>(m_format.width) * static_cast<std::size_t>(bpp);
    // Compressed data has no rows to pack, and rows without padding are already packed, so the
    // used bytes are copied in one piece.
    if (bpp == 0 || m_bytes_per_line <= row) {
      frame.bytes.assign(map.bytes(), map.bytes() + used);
      return frame;
    }
    // Rows padded by the driver are packed; NV12's chroma plane has as many rows as half the picture.
    const std::size_t rows = m_format.pixel_format == PixelFormat::nv12
                                 ? static_cast<std::size_t>(m_format.height) * 3 / 2
                                 : static_cast<std::size_t>(m_format.height);
    // A YUYV picture 638 wide has 1276-byte rows; at 1280 bytes per line, row 2 starts at 2560 and
    // its last 4 bytes are dropped. NV12 at 640x480 takes 720 rows, 480 luma and 240 chroma. A row
    // that does not fit within the used bytes ends the copy, which leaves the frame shorter.
    for (std::size_t y = 0; y < rows && (y * m_bytes_per_line + row) <= used; ++y)
      frame.bytes.insert(frame.bytes.end(), map.bytes() + y * m_bytes_per_line,
                         map.bytes() + y * m_bytes_per_line + row);
    return frame;
  }

  DeviceFd m_fd;
  CameraFormat m_format;
  // Distance between row starts as the driver reported it, padding included.
  std::uint32_t m_bytes_per_line;
  // Filled in index order, so element i maps the driver's buffer i.
  std::vector<Mapping> m_buffers;
  bool m_requested = false;
  bool m_streaming = false;
};

class V4l2Cameras final : public CameraHost {
 public:
  explicit V4l2Cameras(fs::path dir) : m_dir(std::move(dir)) {}

  // The index counts capture devices, not node numbers: if video0 and video2 capture and video1
  // does not, index 1 opens video2. Nodes that cannot be opened are not counted. When nothing
  // matches, seen holds the total for the message.
  CameraResult<std::unique_ptr<Camera>> open(std::size_t index) override {
    std::size_t seen = 0;
    for (const auto& node : video_nodes(m_dir)) {
      // Non-blocking mode leaves the waiting to poll in take_frame. A node that is passed over is
      // closed at the end of its loop turn.
      DeviceFd fd(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      if (fd.get() < 0 || !captures_video(fd.get())) continue;
      if (seen++ != index) continue;
      return configure(std::move(fd), node);
    }
    return std::unexpected("no camera at index " + std::to_string(index) + " (" + std::to_string(seen) +
                           " video capture device(s) under " + m_dir.string() + ")");
  }

 private:
  static CameraResult<std::unique_ptr<Camera>> configure(DeviceFd fd, const fs::path& node) {
    const auto offered = offered_formats(fd.get());
    const auto chosen = choose_format(offered);
    if (!chosen) return std::unexpected(node.string() + " offers no format we can decode");
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.pixelformat = fourcc_of(chosen->pixel_format);
    fmt.fmt.pix.width = static_cast<std::uint32_t>(chosen->width);
    fmt.fmt.pix.height = static_cast<std::uint32_t>(chosen->height);
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    if (xioctl(fd.get(), VIDIOC_S_FMT, &fmt) < 0) return std::unexpected(system_error("VIDIOC_S_FMT", errno));
    // The driver may adjust the request; what it answers is what its frames carry.
    const auto actual = pixel_format_of(fmt.fmt.pix.pixelformat);
    if (!actual || fmt.fmt.pix.width == 0 || fmt.fmt.pix.height == 0 ||
        fmt.fmt.pix.width > static_cast<std::uint32_t>(kMaxFrameSide) ||
        fmt.fmt.pix.height > static_cast<std::uint32_t>(kMaxFrameSide))
      return std::unexpected(node.string() + " refused the format " + name_of(chosen->pixel_format));
    if (chosen->rate.numerator) {
      v4l2_streamparm parm{};
      parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // The driver takes seconds per frame, the inverse of the rate: 30/1 is sent as 1/30.
      parm.parm.capture.timeperframe = {chosen->rate.denominator, chosen->rate.numerator};
      xioctl(fd.get(), VIDIOC_S_PARM, &parm);  // a camera that keeps its own rate still works
    }
    // Pixel format and size come from the driver's answer, while the rate stays the one chosen
    // from the offer.
    const CameraFormat format{*actual, static_cast<int>(fmt.fmt.pix.width), static_cast<int>(fmt.fmt.pix.height),
                              chosen->rate};
    return std::make_unique<V4l2Camera>(std::move(fd), format, fmt.fmt.pix.bytesperline);
  }

  fs::path m_dir;
};

}  // namespace

// Stores the path alone; the directory is read at each open, so a camera plugged in later can be
// found.
std::unique_ptr<CameraHost> make_v4l2_cameras(fs::path device_dir) {
  return std::make_unique<V4l2Cameras>(std::move(device_dir));
}

}  // namespace platform_camera
