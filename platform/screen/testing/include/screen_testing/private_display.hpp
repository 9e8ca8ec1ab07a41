#pragma once
// Test support: an X display of the test's own (a private Xvfb with Composite), and windows of known
// colours, names and stacking on it, made with XCB. Each test gets its own server, so window lists
// and root properties are its alone.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "process/child.hpp"

namespace screen_testing {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
inline void PrintTo(const Rgb& c, std::ostream* os) {
  *os << "rgb(" << int{c.r} << ", " << int{c.g} << ", " << int{c.b} << ")";
}

struct WindowSpec {
  int x = 0, y = 0, width = 100, height = 100;
  Rgb colour;
  std::optional<std::string> app;      // WM_CLASS class (and instance)
  std::optional<std::string> title;    // _NET_WM_NAME (UTF-8)
  std::optional<std::string> wm_name;  // WM_NAME (STRING, Latin-1 bytes)
  bool override_redirect = false;
  bool map = true;
};

class PrivateDisplay {
 public:
  // Starts Xvfb with one screen of `width` × `height` × 24; `ok()` tells whether it came up.
  explicit PrivateDisplay(int width = 1280, int height = 1024);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool ok() const { return m_conn != nullptr; }
  const std::string& name() const { return m_name; }  // ":N"
  xcb_connection_t* connection() const { return m_conn; }
  xcb_window_t root() const;

  // Creates (and maps) a window; returns once the server has painted it.
  xcb_window_t create(const WindowSpec& spec);
  void destroy(xcb_window_t window);
  void unmap(xcb_window_t window);
  void raise(xcb_window_t window);
  // Redirects the window as a compositing manager would (manual: the screen no longer shows it).
  void redirect(xcb_window_t window);
  // Sets _NET_CLIENT_LIST_STACKING on the root, bottom to top, as a window manager keeps it.
  void set_stacking_list(const std::vector<xcb_window_t>& bottom_to_top);
  // Paints a rectangle of the window in `colour`.
  void fill(xcb_window_t window, int x, int y, int width, int height, Rgb colour);
  // Waits for every request sent so far to be carried out.
  void sync();

 private:
  process::Child m_server;
  std::string m_name;
  xcb_connection_t* m_conn = nullptr;
};

}  // namespace screen_testing
