/*
 * Moves length-prefixed frames over a descriptor, in either direction. On the reading side,
 * forward_frames pulls one frame at a time, hands each text to the emitter and returns at the
 * first other outcome. Writing keeps no state between calls.
 */
#include "sidecar/frames.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <cstdio>
#include <span>

#include "base/utf8.hpp"
#include "process/fd.hpp"

namespace sidecar {

FrameRead FrameStream::next() {
  for (;;) {
    auto body = m_reader.next();
    if (!body) return FrameTooLarge{body.error().length};
    // An empty inner value means the bytes held do not yet make a whole frame. Asking before
    // reading lets several frames from one read come out one per call, without blocking.
    if (*body) return base::utf8_lossy(**body);
    char buf[64 * 1024];
    ssize_t n = ::read(m_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    const char* where = m_reader.buffered() < 4 ? "len" : "payload";
    if (n < 0) return FrameReadError{where, std::strerror(errno)};
    if (n == 0) {
      if (m_reader.buffered() < 4) return FrameEnd{};
      return FrameReadError{"payload", "unexpected end of file"};
    }
    m_reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

std::expected<void, std::string> write_frame(int fd, const std::string& json) {
  auto frame = base::encode_frame(json);
  auto bytes = std::as_bytes(std::span(frame));
  // Length and body go out as separate writes, so callers must not overlap on one descriptor;
  // DaemonHandle holds stdin_mutex across the call.
  if (auto ok = process::write_all(fd, bytes.first(4)); !ok) return std::unexpected("write len: " + ok.error());
  if (auto ok = process::write_all(fd, bytes.subspan(4)); !ok) return std::unexpected("write payload: " + ok.error());
  return {};
}

void forward_frames(int fd, const std::function<std::expected<void, std::string>(std::string)>& emit) {
  FrameStream stream(fd);
  for (;;) {
    auto frame = stream.next();
    if (auto* text = std::get_if<std::string>(&frame)) {
      if (auto sent = emit(std::move(*text)); !sent) std::fprintf(stderr, "[sidecar] emit failed: %s\n", sent.error().c_str());
      continue;
    }
    // FrameEnd matches neither branch, so a clean end returns without a log line.
    if (auto* big = std::get_if<FrameTooLarge>(&frame))
      std::fprintf(stderr, "[sidecar] frame too large (%u bytes); tearing down reader\n", big->length);
    else if (auto* err = std::get_if<FrameReadError>(&frame))
      std::fprintf(stderr, "[sidecar] stdout read (%s) error: %s\n", err->where.c_str(), err->error.c_str());
    return;
  }
}

}  // namespace sidecar
