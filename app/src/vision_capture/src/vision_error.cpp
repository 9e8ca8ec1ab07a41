/*
 * Turns a low-level screen failure into a VisionError, and a VisionError into its message.
 */
#include "vision_capture/vision_error.hpp"

namespace vision_capture {

std::string VisionError::text() const {
  switch (kind) {
    case Kind::PermissionDenied:
      return "Screen Recording permission denied. Grant it in System Settings \u2192 Privacy & Security.";
    // The 5s is fixed text and does not follow the completion_wait in use.
    case Kind::Timeout: return "SCK didn't respond in 5s \u2014 permission prompt may be waiting for you.";
    case Kind::WindowNotFound:
      return "Window " + std::to_string(window_id) +
             " not found \u2014 it was probably closed or moved to another Space. Re-pick a window.";
    case Kind::EncodeFailed: return "PNG encode failed: " + detail;
    case Kind::FrameworkError: return "SCK error: " + detail;
  }
  return "SCK error: " + detail;
}

VisionError classify(const platform_screen::ScreenError& error, std::uint32_t requested) {
  // A vanished window is reported by the requested id; other failures keep their code and text, as
  // in "code=3 gone".
  if (error.kind == platform_screen::ScreenFailure::window_gone) return VisionError::window_not_found(requested);
  return VisionError::framework("code=" + std::to_string(error.code) + " " + error.text);
}

}  // namespace vision_capture
