/*
 * Lists the desktop windows that can be picked and captures one of them as PNG bytes. Both paths
 * start with shareable_windows, which runs the screen query inside wait_for_completion with the
 * caller's completion_wait and turns a screen failure into a VisionError. The two functions that
 * return base::Json wrap these paths in run_blocking and reduce a VisionError to its text.
 */
#include "vision_capture/vision_capture.hpp"

#include <algorithm>

#include "app_runtime/runtime.hpp"
#include "base/utf8.hpp"
#include "platform_image/png.hpp"
#include "platform_screen/x11_screen.hpp"

namespace vision_capture {
namespace {

namespace screen = platform_screen;

// Applies to width and height alike: a side of 40 passes, 39 does not.
constexpr int kMinSide = 40;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes must be compared first, because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The whole window list, read on the display server's side of the completion wait.
VisionResult<std::vector<screen::WindowInfo>> shareable_windows(const ScreenPtr& source, const Options& options) {
  return wait_for_completion<std::vector<screen::WindowInfo>>(
      [source]() -> VisionResult<std::vector<screen::WindowInfo>> {
        auto windows = source->windows();
        // No single window was asked for here, so 0 is passed as the requested id.
        if (!windows) return std::unexpected(classify(windows.error(), 0));
        return std::move(*windows);
      },
      options.completion_wait);
}

}  // namespace

base::Json to_json(const CaptureWindow& window) {
  base::Json out = base::Json::object();
  out["window_id"] = window.window_id;
  out["app"] = window.app;
  out["title"] = window.title;
  return out;
}

// The two full names match in any ASCII case. The prefix test is case-sensitive and needs the
// space, so "Velmora Helper" matches but "Velmoran" does not.
bool is_own_app(std::string_view app) {
  return equals_ignoring_ascii_case(app, "sonavox") || equals_ignoring_ascii_case(app, "velmora") ||
         app.starts_with("Velmora ");
}

std::vector<CaptureWindow> capturable_windows(const std::vector<screen::WindowInfo>& windows) {
  std::vector<CaptureWindow> out;
  for (const auto& w : windows) {
    if (!w.on_screen || w.width < kMinSide || w.height < kMinSide) continue;
    if (is_own_app(w.app)) continue;
    // One readable name is enough: a window is skipped only when title and app are both blank.
    if (base::trim_white_space(w.title).empty() && base::trim_white_space(w.app).empty()) continue;
    out.push_back({w.id, w.app, w.title});
  }
  return out;
}

VisionResult<std::vector<CaptureWindow>> list_windows(const ScreenPtr& screen, const Options& options) {
  auto windows = shareable_windows(screen, options);
  if (!windows) return std::unexpected(windows.error());
  return capturable_windows(*windows);
}

VisionResult<std::vector<std::uint8_t>> capture_window(const ScreenPtr& source, std::uint32_t window_id,
                                                       const Options& options) {
  auto windows = shareable_windows(source, options);
  if (!windows) return std::unexpected(windows.error());
  // Checked against the unfiltered list, so an id that capturable_windows would leave out, such as
  // a 30-pixel-wide window, is still accepted.
  const bool known = std::ranges::any_of(*windows, [&](const screen::WindowInfo& w) { return w.id == window_id; });
  if (!known) return std::unexpected(VisionError::window_not_found(window_id));

  auto image = wait_for_completion<platform_image::RgbImage>(
      [source, window_id]() -> VisionResult<platform_image::RgbImage> {
        auto captured = source->capture(window_id);
        // The window can close between the listing and this call; passing its id lets classify
        // report that as the same not-found error.
        if (!captured) return std::unexpected(classify(captured.error(), window_id));
        return std::move(*captured);
      },
      options.completion_wait);
  if (!image) return std::unexpected(image.error());
  // Encoding happens after the wait has ended, so completion_wait does not cover it.
  auto png = platform_image::encode_png(*image);
  if (!png) return std::unexpected(VisionError::encode_failed(png.error()));
  return std::move(*png);
}

ScreenPtr default_screen() { return screen::make_x11_screen(); }

base::Result<base::Json> list_capture_windows(const ScreenPtr& screen) {
  return app_runtime::run_blocking<base::Json>("spawn_blocking join: ", [screen]() -> base::Result<base::Json> {
    auto windows = list_windows(screen);
    if (!windows) return std::unexpected(windows.error().text());
    // Starting from an array makes an empty window list come out as [] rather than null.
    base::Json out = base::Json::array();
    for (const auto& w : *windows) out.push_back(to_json(w));
    return out;
  });
}

base::Result<base::Json> capture_window_png(const ScreenPtr& screen, std::uint32_t window_id) {
  return app_runtime::run_blocking<base::Json>(
      "spawn_blocking join: ", [screen, window_id]() -> base::Result<base::Json> {
        auto png = capture_window(screen, window_id);
        if (!png) return std::unexpected(png.error().text());
        // A byte vector becomes a JSON array of numbers, not a string, so a PNG begins 137, 80,
        // 78, 71.
        return base::Json(std::move(*png));
      });
}

}  // namespace vision_capture
