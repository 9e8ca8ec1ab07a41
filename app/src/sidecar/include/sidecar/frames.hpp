#pragma once
// The daemon's standard input and output carry frames: a 4-byte little-endian length, then that
// many bytes of UTF-8 JSON, at most 1,048,576.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>

#include "base/frame.hpp"

namespace sidecar {

struct FrameEnd {};                                  // output ended cleanly between frames
struct FrameTooLarge { std::uint32_t length; };
struct FrameReadError { std::string where; std::string error; };  // where: "len" or "payload"
using FrameRead = std::variant<std::string, FrameEnd, FrameTooLarge, FrameReadError>;

// Reads frames off a descriptor through the shared incremental reader; invalid UTF-8 in a body
// becomes U+FFFD. Output that ends inside the 4 length bytes is a clean end.
class FrameStream {
 public:
  explicit FrameStream(int fd) : m_fd(fd) {}
  FrameRead next();

 private:
  int m_fd;
  base::FrameReader m_reader;
};

// Writes one frame: "write len: …" or "write payload: …" on failure.
std::expected<void, std::string> write_frame(int fd, const std::string& json);

// Emits every frame of `fd` until it ends or breaks; logs the reason it stopped under "[sidecar]".
// A failing emit is logged and reading goes on.
void forward_frames(int fd, const std::function<std::expected<void, std::string>(std::string)>& emit);

}  // namespace sidecar
