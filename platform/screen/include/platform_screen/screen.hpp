#pragma once
// The screen layer: the desktop's top-level windows, front-most first, and a still image of one of
// them. A backend implements ScreenSource (X11 in x11_screen.hpp, a scripted fake for tests).
//
// Every call may block on the display server; run it off the GTK main thread. A source may be
// used from several threads at once.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform_image/rgb_image.hpp"

namespace platform_screen {

using WindowId = std::uint32_t;

// One top-level window as the display server describes it. Texts are UTF-8, untrimmed; "" when
// the window has none.
struct WindowInfo {
  WindowId id = 0;
  std::string app;  // the owning application's name
  std::string title;
  int width = 0;  // size in pixels (one pixel per point)
  int height = 0;
  bool on_screen = false;  // mapped and viewable
};

enum class ScreenFailure : std::uint8_t {
  window_gone,     // the window does not exist (any more)
  not_capturable,  // it exists but shows nothing to read (unmapped, off the screen, input-only)
  server,          // the display server failed or cannot be reached
};

struct ScreenError {
  ScreenFailure kind = ScreenFailure::server;
  int code = 0;      // the server's error code, or 0 when there is none
  std::string text;  // what happened, in the backend's words
};

template <class T>
using ScreenResult = std::expected<T, ScreenError>;

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // Every top-level window, mapped or not, front-most first.
  virtual ScreenResult<std::vector<WindowInfo>> windows() = 0;
  // The window's content at its own size, without the cursor.
  virtual ScreenResult<platform_image::RgbImage> capture(WindowId id) = 0;
};

}  // namespace platform_screen
