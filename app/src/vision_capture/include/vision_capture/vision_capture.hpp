#pragma once
// Screen vision, native side: the list of windows the user may pick, and a PNG image of the picked
// one. Nothing is kept between calls: every call reads the current window list again.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform_screen/screen.hpp"
#include "vision_capture/completion.hpp"
#include "vision_capture/vision_error.hpp"

namespace vision_capture {

// One window the user may pick. As JSON: {"window_id", "app", "title"}, in that order.
struct CaptureWindow {
  std::uint32_t window_id = 0;
  std::string app;
  std::string title;
  bool operator==(const CaptureWindow&) const = default;
};
base::Json to_json(const CaptureWindow& window);

// The app's own windows, told by application name: "sonavox" or "velmora" in any ASCII case, or a
// name beginning "Velmora " (case-sensitive).
bool is_own_app(std::string_view app);

// The windows worth offering, in the order given: on screen, at least 40 × 40, not the app's own,
// and with a title or an application name that is not blank.
std::vector<CaptureWindow> capturable_windows(const std::vector<platform_screen::WindowInfo>& windows);

struct Options {
  std::chrono::milliseconds completion_wait = kCompletionWait;  // per wait on the display server
};

using ScreenPtr = std::shared_ptr<platform_screen::ScreenSource>;

VisionResult<std::vector<CaptureWindow>> list_windows(const ScreenPtr& screen, const Options& options = {});

// The window's image as a PNG file, at its own size (at least 1 × 1), without the cursor. The
// window is looked up in a fresh list with none of the list's filters, so a small or covered
// window is found as well.
VisionResult<std::vector<std::uint8_t>> capture_window(const ScreenPtr& screen, std::uint32_t window_id,
                                                       const Options& options = {});

// The screen of this desktop (X11 on $DISPLAY).
ScreenPtr default_screen();

// The commands `list_capture_windows` and `capture_window_png` (a JSON array of byte values).
// Blocking: each runs its operation on the blocking pool and waits for it.
base::Result<base::Json> list_capture_windows(const ScreenPtr& screen);
base::Result<base::Json> capture_window_png(const ScreenPtr& screen, std::uint32_t window_id);

}  // namespace vision_capture
