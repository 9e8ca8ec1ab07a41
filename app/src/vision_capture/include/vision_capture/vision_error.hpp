#pragma once
// The error of the window list and the window capture, and the one line of text the page gets for
// each. The page matches "Window " and "not found" to tell that the watched window is gone.

#include <cstdint>
#include <string>

#include "platform_screen/screen.hpp"

namespace vision_capture {

struct VisionError {
  enum class Kind : std::uint8_t { PermissionDenied, Timeout, WindowNotFound, EncodeFailed, FrameworkError };
  Kind kind = Kind::FrameworkError;
  std::uint32_t window_id = 0;  // WindowNotFound
  std::string detail;           // EncodeFailed, FrameworkError

  static VisionError timeout() { return {Kind::Timeout, 0, {}}; }
  static VisionError window_not_found(std::uint32_t id) { return {Kind::WindowNotFound, id, {}}; }
  static VisionError encode_failed(std::string why) { return {Kind::EncodeFailed, 0, std::move(why)}; }
  static VisionError framework(std::string why) { return {Kind::FrameworkError, 0, std::move(why)}; }

  std::string text() const;
  bool operator==(const VisionError&) const = default;
};

// A failure of the screen layer as the page sees it. Capturing `requested`, a window that is gone
// is WindowNotFound; anything else is a FrameworkError "code=<code> <text>". X11 asks for no
// permission, so nothing here is PermissionDenied.
VisionError classify(const platform_screen::ScreenError& error, std::uint32_t requested);

}  // namespace vision_capture
