#pragma once
// A scripted screen for tests: a window table, one image per window, failures and delays on
// demand. Thread-safe; the script can change between calls.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "platform_screen/screen.hpp"

namespace platform_screen::fake {

struct ScreenScript {
  std::vector<WindowInfo> windows;                      // front-most first
  std::map<WindowId, platform_image::RgbImage> images;  // a window without one captures as window_gone
  std::optional<ScreenError> windows_error;
  std::optional<ScreenError> capture_error;
  std::chrono::milliseconds windows_delay{0};  // how long windows() takes
  std::chrono::milliseconds capture_delay{0};
};

class FakeScreen final : public ScreenSource {
 public:
  explicit FakeScreen(ScreenScript script = {});

  void set_script(ScreenScript script);
  ScreenResult<std::vector<WindowInfo>> windows() override;
  ScreenResult<platform_image::RgbImage> capture(WindowId id) override;

  // Calls that have returned so far (late ones included).
  int finished_calls() const;
  // Waits at most `limit` until `count` calls have returned.
  bool wait_finished(int count, std::chrono::milliseconds limit) const;

 private:
  ScreenScript begin_call(std::chrono::milliseconds ScreenScript::*delay);
  void finish();
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  ScreenScript m_script;
  int m_finished = 0;
};

}  // namespace platform_screen::fake
