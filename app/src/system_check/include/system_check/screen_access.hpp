#pragma once
// Screen-recording permission as the system check asks for it. X11 has no such permission: every
// X11 client may read the screen, so the desktop's layer always answers granted and only records
// that it was asked (tests and logs see it). A layer registered with the shell as managed state
// replaces it (tests script a refusal there).

#include <atomic>
#include <memory>
#include <string>

namespace system_check {

class ScreenCaptureAccess {
 public:
  virtual ~ScreenCaptureAccess() = default;
  // Whether this program may record the screen, asked without showing anything.
  virtual bool preflight() = 0;
  // Asks the person for the permission (a system prompt where the desktop has one); the answer
  // arrives later, so it is not returned.
  virtual void request() = 0;
  // What a granted result says about the grant (empty: nothing worth saying).
  virtual std::string granted_detail() const { return {}; }
};

class X11CaptureAccess final : public ScreenCaptureAccess {
 public:
  bool preflight() override {
    ++m_preflights;
    return true;
  }
  void request() override { ++m_requests; }
  std::string granted_detail() const override {
    return "X11 asks no screen-recording permission: every program on this display may read the screen";
  }
  int preflights() const { return m_preflights; }
  int requests() const { return m_requests; }

 private:
  std::atomic<int> m_preflights{0};
  std::atomic<int> m_requests{0};
};

// The process's one X11 layer.
std::shared_ptr<X11CaptureAccess> x11_capture_access();

}  // namespace system_check
