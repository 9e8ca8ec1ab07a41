/*
 * Answers window and capture calls from a script instead of a display. Each call copies the script
 * under the mutex, sleeps for its scripted delay, counts itself as finished and then gives the
 * scripted error or data. Tests swap the script with set_script() and follow progress through the
 * counter.
 */
#include "platform_screen/fake_screen.hpp"

#include <thread>

namespace platform_screen::fake {

FakeScreen::FakeScreen(ScreenScript script) : m_script(std::move(script)) {}

void FakeScreen::set_script(ScreenScript script) {
  std::lock_guard lock(m_mutex);
  m_script = std::move(script);
}

// The script as it stands when a call begins; the call then takes its scripted time.
ScreenScript FakeScreen::begin_call(std::chrono::milliseconds ScreenScript::*delay) {
  ScreenScript script;
  {
    std::lock_guard lock(m_mutex);
    script = m_script;
  }
  // Sleeps without the mutex, so calls can overlap and set_script() is not held up; a script set
  // meanwhile applies to later calls.
  std::this_thread::sleep_for(script.*delay);
  // Runs before the scripted error is looked at, so failing calls count too.
  finish();
  return script;
}

ScreenResult<std::vector<WindowInfo>> FakeScreen::windows() {
  const ScreenScript script = begin_call(&ScreenScript::windows_delay);
  if (script.windows_error) return std::unexpected(*script.windows_error);
  return script.windows;
}

ScreenResult<platform_image::RgbImage> FakeScreen::capture(WindowId id) {
  const ScreenScript script = begin_call(&ScreenScript::capture_delay);
  if (script.capture_error) return std::unexpected(*script.capture_error);
  auto it = script.images.find(id);
  // Mimics the X server's answer for an unknown window. A scripted capture_error takes precedence
  // over this.
  if (it == script.images.end()) return std::unexpected(ScreenError{ScreenFailure::window_gone, 3, "BadWindow"});
  return it->second;
}

void FakeScreen::finish() {
  std::lock_guard lock(m_mutex);
  ++m_finished;
  m_changed.notify_all();
}

int FakeScreen::finished_calls() const {
  std::lock_guard lock(m_mutex);
  return m_finished;
}

// The count runs from construction and is not reset by set_script(). False means the limit passed
// first.
bool FakeScreen::wait_finished(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return m_finished >= count; });
}

}  // namespace platform_screen::fake
