#pragma once
// The X desktop as another client sees it, for the window tests: a private Xvfb screen (so that no
// other test's windows cover the app or take its clicks), waiting with a bound, running the X tools
// (xprop, xdotool, xwd), the app's top-level windows found by their role, and a window below
// everything that records the clicks that reach it.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "process/child.hpp"

// Xlib's macros (None, Bool, Status) must come after every C++ header that uses those names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace windows_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

// What a shell command line printed ("" when it could not run).
inline std::string run(const std::string& command) {
  auto done = process::run_capture("sh", {"-c", command});
  return done ? done->out : "";
}

// An Xvfb server of its own, 1920 × 1080 at 24 bits, ended when the object goes. `name()` is ""
// when it did not start.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    auto server = process::spawn({"Xvfb",
                                  {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"},
                                  {},
                                  std::nullopt,
                                  process::Stdio::null,
                                  process::Stdio::pipe,
                                  process::Stdio::null});
    if (!server) return;
    m_server = std::move(*server);
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline && !number.ends_with('\n');) {
      pollfd p{m_server->stdout_pipe->get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      if (::read(p.fd, &c, 1) != 1) break;
      number += c;
    }
    if (number.ends_with('\n')) m_name = ":" + number.substr(0, number.size() - 1);
  }
  ~PrivateDisplay() {
    if (!m_server) return;
    (void)m_server->kill(SIGTERM);
    if (auto ended = m_server->wait_for(5s, 50ms); !ended || !*ended) {
      (void)m_server->kill();
      (void)m_server->wait();
    }
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  const std::string& name() const { return m_name; }

 private:
  std::optional<process::Child> m_server;
  std::string m_name;
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  int center_x() const { return x + width / 2; }
  int center_y() const { return y + height / 2; }
};

// Another X client: finds the app's windows by their role, reads their geometry, and owns a
// window below everything that records the clicks it receives. That window covers the screen and
// is made before the app starts, so the app's windows, made later, stack above it.
class XClient {
 public:
  XClient() : m_display(XOpenDisplay(nullptr)) {
    // The app makes and destroys windows while the test reads them: a window gone between the
    // listing and the read is an X error that Xlib's default handler would end the test with
    // (leaving the app and the screen running). The read then finds nothing.
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    if (m_display) add_window_behind();
  }
  ~XClient() {
    if (m_behind) XDestroyWindow(m_display, m_behind);
    if (m_display) XCloseDisplay(m_display);
  }
  bool open() const { return m_display != nullptr; }

  // The top-level window whose WM_WINDOW_ROLE is `role`, if one exists.
  std::optional<Window> by_role(const std::string& role) {
    Window root = DefaultRootWindow(m_display), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(m_display, root, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    Atom role_atom = XInternAtom(m_display, "WM_WINDOW_ROLE", False);
    for (unsigned i = 0; i < count && !found; ++i) {
      XTextProperty text{};
      if (XGetTextProperty(m_display, children[i], &text, role_atom) && text.value) {
        if (role == reinterpret_cast<char*>(text.value)) found = children[i];
        XFree(text.value);
      }
    }
    if (children) XFree(children);
    return found;
  }

  Geometry geometry(Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(m_display, w, &a)) return {};
    Window child;
    int x = 0, y = 0;
    XTranslateCoordinates(m_display, w, DefaultRootWindow(m_display), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height, a.map_state == IsViewable};
  }

  std::optional<Geometry> geometry_of(const std::string& role) {
    auto w = by_role(role);
    if (!w) return std::nullopt;
    return geometry(*w);
  }

  // Asks every top-level window of the class `res_class` that takes part in the close protocol to
  // close, as a window manager does when a person clicks a window's close button. The count asked.
  int close_windows_of_class(const std::string& res_class) {
    Window root = DefaultRootWindow(m_display), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(m_display, root, &root, &parent, &children, &count)) return 0;
    Atom protocols = XInternAtom(m_display, "WM_PROTOCOLS", False);
    Atom close = XInternAtom(m_display, "WM_DELETE_WINDOW", False);
    int asked = 0;
    for (unsigned i = 0; i < count; ++i) {
      if (!of_class(children[i], res_class) || !speaks(children[i], close)) continue;
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = children[i];
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(close);
      e.xclient.data.l[1] = CurrentTime;
      if (XSendEvent(m_display, children[i], False, NoEventMask, &e)) ++asked;
    }
    if (children) XFree(children);
    XSync(m_display, False);
    return asked;
  }

  bool viewable(const std::string& role) {
    auto g = geometry_of(role);
    return g && g->viewable;
  }

  // Whether the window of `role` takes the pointer at a screen point: its input region, which the
  // app empties while clicks pass through it, holds the point. A window without such a region
  // takes input all over.
  bool takes_input_at(const std::string& role, int x, int y) {
    auto w = by_role(role);
    if (!w) return false;
    auto g = geometry(*w);
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(m_display, *w, ShapeInput, &count, &ordering);
    bool inside = false;
    for (int i = 0; i < count && !inside; ++i) {
      const auto& r = rects[i];
      inside = x >= g.x + r.x && x < g.x + r.x + r.width && y >= g.y + r.y && y < g.y + r.y + r.height;
    }
    if (rects) XFree(rects);
    return inside;
  }

 private:
  bool of_class(Window w, const std::string& res_class) {
    XClassHint hint{};
    if (!XGetClassHint(m_display, w, &hint)) return false;
    bool same = hint.res_class && res_class == hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return same;
  }

  bool speaks(Window w, Atom protocol) {
    Atom* list = nullptr;
    int count = 0;
    if (!XGetWMProtocols(m_display, w, &list, &count)) return false;
    bool found = std::find(list, list + count, protocol) != list + count;
    XFree(list);
    return found;
  }

  void add_window_behind() {
    auto screen = DefaultScreen(m_display);
    m_behind = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, DisplayWidth(m_display, screen),
                                   DisplayHeight(m_display, screen), 0, 0, 0);
    XSelectInput(m_display, m_behind, ButtonPressMask);
    XMapWindow(m_display, m_behind);
    XLowerWindow(m_display, m_behind);
    XSync(m_display, False);
  }

 public:
  // The clicks the window behind received since the last call. XSync is a round trip: every event
  // the server made before it, for a click that a finished xdotool sent, is read here.
  int take_clicks_behind() {
    XSync(m_display, False);
    int clicks = 0;
    while (XPending(m_display)) {
      XEvent e;
      XNextEvent(m_display, &e);
      if (e.type == ButtonPress && e.xbutton.window == m_behind) ++clicks;
    }
    return clicks;
  }

 private:
  ::Display* m_display;
  Window m_behind = 0;
};

inline std::string xprop(Window w, const std::string& property) {
  return run("xprop -id " + std::to_string(w) + " " + property + " 2>&1");
}

inline void move_to(int x, int y) { run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y)); }

// Clicks at a screen position until `done` holds, at most three times. Under heavy load WebKit
// drops a press that arrives while its web process is still busy with the move that led to it: each
// press waits until `under_pointer` says the page has taken the move in (its target shows :hover).
// A press dropped all the same is clicked again, as a person would.
inline bool click_until(int x, int y, const std::function<bool()>& under_pointer, const std::function<bool()>& done) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    move_to(x, y);
    if (!wait_until(under_pointer, 8s))
      std::fprintf(stderr, "[x-desktop] the page never showed the pointer at %d,%d\n", x, y);
    run("xdotool click 1");
    if (wait_until(done, 8s)) return true;
  }
  return false;
}

}  // namespace windows_test
