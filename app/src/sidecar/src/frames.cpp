#include "sidecar/frames.hpp"

#include <array>
#include <cstdio>
#include <span>

#include "process/fd.hpp"
#include "sidecar/log_forward.hpp"

namespace sidecar {

FrameRead read_frame(int fd) {
  std::array<std::byte, 4> head;
  auto got = process::read_exact(fd, head);
  if (!got) return FrameReadError{"len", got.error()};
  if (*got < head.size()) return FrameEnd{};
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | std::to_integer<std::uint32_t>(head[static_cast<std::size_t>(i)]);
  if (length > max_frame_bytes) return FrameTooLarge{length};
  std::string body(length, '\0');
  auto body_got = process::read_exact(fd, std::as_writable_bytes(std::span(body)));
  if (!body_got) return FrameReadError{"payload", body_got.error()};
  if (*body_got < length) return FrameReadError{"payload", "unexpected end of file"};
  return to_utf8_lossy(body);
}

std::expected<void, std::string> write_frame(int fd, const std::string& json) {
  auto length = static_cast<std::uint32_t>(json.size());
  std::array<std::byte, 4> head{std::byte(length & 0xff), std::byte((length >> 8) & 0xff),
                                std::byte((length >> 16) & 0xff), std::byte(length >> 24)};
  if (auto ok = process::write_all(fd, head); !ok) return std::unexpected("write len: " + ok.error());
  if (auto ok = process::write_all(fd, std::as_bytes(std::span(json))); !ok)
    return std::unexpected("write payload: " + ok.error());
  return {};
}

void forward_frames(int fd, const std::function<std::expected<void, std::string>(std::string)>& emit) {
  for (;;) {
    auto frame = read_frame(fd);
    if (auto* text = std::get_if<std::string>(&frame)) {
      if (auto sent = emit(std::move(*text)); !sent) std::fprintf(stderr, "[sidecar] emit failed: %s\n", sent.error().c_str());
      continue;
    }
    if (auto* big = std::get_if<FrameTooLarge>(&frame))
      std::fprintf(stderr, "[sidecar] frame too large (%u bytes); tearing down reader\n", big->length);
    else if (auto* err = std::get_if<FrameReadError>(&frame))
      std::fprintf(stderr, "[sidecar] stdout read (%s) error: %s\n", err->where.c_str(), err->error.c_str());
    return;
  }
}

}  // namespace sidecar
