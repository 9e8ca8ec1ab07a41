/*
 * Launches a throwaway X server as a child process, learns its display number from its output, and
 * connects to it over XCB. Window requests are queued on that one connection, and the public
 * window operations end in a round trip, so a test can inspect the result from another connection
 * as soon as the call returns. A failed start leaves the connection null, so callers check `ok()`
 * before anything else. Teardown closes the connection before stopping the server.
 */
#include "screen_testing/private_display.hpp"

#include <xcb/composite.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace screen_testing {
namespace {

// Costs a round trip. The zero argument makes the server create a missing atom, so a fresh display
// works; a failed reply gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookie, nullptr);
  const xcb_atom_t out = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return out;
}

// Packs red into the top byte of a 24-bit pixel: rgb(255, 128, 0) becomes 0xFF8000.
std::uint32_t pixel_of(Rgb c) { return (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b; }

// Reads the display number Xvfb writes to -displayfd, waiting at most `limit`.
std::optional<std::string> read_display_number(int fd, std::chrono::milliseconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The number may arrive in pieces: "1" and then "02\n" gives "102". Only the newline proves it
  // is complete.
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which alone decides when
    // to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[32];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

PrivateDisplay::PrivateDisplay(int width, int height) {
  process::SpawnSpec spec;
  spec.program = "Xvfb";
  // With -displayfd the server picks a free display number itself and writes it to stdout, so
  // parallel tests do not collide. -noreset keeps its state when the last client leaves.
  spec.args = {
      "-displayfd", "1",   "-screen",  "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
      "-nolisten",  "tcp", "-noreset", "+extension", "Composite"};
  spec.stdin_mode = process::Stdio::null;
  spec.stderr_mode = process::Stdio::null;
  auto child = process::spawn(spec);
  if (!child) return;
  // Stored before the waits below, so the destructor still stops the server after an early return.
  m_server = std::move(*child);
  auto number = read_display_number(m_server.stdout_pipe->get(), std::chrono::seconds(15));
  if (!number) return;
  m_name = ":" + *number;
  xcb_connection_t* c = xcb_connect(m_name.c_str(), nullptr);
  // xcb_connect returns an object even on failure, and that object must be released too.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return;
  }
  m_conn = c;
  // Composite requests need the version handshake first.
  std::free(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
}

PrivateDisplay::~PrivateDisplay() {
  if (m_conn) xcb_disconnect(m_conn);
  if (m_server.pid() > 0 && !m_server.reaped()) {
    (void)m_server.kill(15);
    // Falls back to signal 9 and a blocking wait, so no server or zombie outlives the test.
    if (auto done = m_server.wait_for(std::chrono::seconds(5), std::chrono::milliseconds(20)); !done || !*done) {
      (void)m_server.kill(9);
      (void)m_server.wait();
    }
  }
}

xcb_window_t PrivateDisplay::root() const { return xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root; }

xcb_window_t PrivateDisplay::create(const WindowSpec& spec) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data;
  const xcb_window_t w = xcb_generate_id(m_conn);
  // Values must follow the order of the mask bits: background pixel first, then override-redirect.
  // The server paints the background itself on mapping.
  const std::uint32_t values[] = {pixel_of(spec.colour), spec.override_redirect ? 1u : 0u};
  xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, w, screen->root, static_cast<std::int16_t>(spec.x),
                    static_cast<std::int16_t>(spec.y), static_cast<std::uint16_t>(spec.width),
                    static_cast<std::uint16_t>(spec.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  if (spec.app) {
    // WM_CLASS holds two null-terminated strings: "term" is stored as "term\0term\0", 10 bytes.
    const std::string wm_class = *spec.app + '\0' + *spec.app + '\0';
    xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
  }
  if (spec.title)
    xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, w, atom(m_conn, "_NET_WM_NAME"), atom(m_conn, "UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(spec.title->size()), spec.title->data());
  if (spec.wm_name)
    xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(spec.wm_name->size()), spec.wm_name->data());
  if (spec.map) xcb_map_window(m_conn, w);
  sync();
  return w;
}

void PrivateDisplay::destroy(xcb_window_t window) {
  xcb_destroy_window(m_conn, window);
  sync();
}

void PrivateDisplay::unmap(xcb_window_t window) {
  xcb_unmap_window(m_conn, window);
  sync();
}

void PrivateDisplay::raise(xcb_window_t window) {
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(m_conn, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  sync();
}

void PrivateDisplay::redirect(xcb_window_t window) {
  xcb_composite_redirect_window(m_conn, window, XCB_COMPOSITE_REDIRECT_MANUAL);
  sync();
}

void PrivateDisplay::set_stacking_list(const std::vector<xcb_window_t>& bottom_to_top) {
  // Replaces the whole list without restacking any window. In format 32 the length counts items,
  // so three windows pass 3, not 12.
  xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, root(), atom(m_conn, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW,
                      32, static_cast<std::uint32_t>(bottom_to_top.size()), bottom_to_top.data());
  sync();
}

void PrivateDisplay::fill(xcb_window_t window, int x, int y, int width, int height, Rgb colour) {
  // The drawing is not remembered: an area covered and exposed again may return to the background
  // colour.
  const xcb_gcontext_t gc = xcb_generate_id(m_conn);
  const std::uint32_t value = pixel_of(colour);
  xcb_create_gc(m_conn, gc, window, XCB_GC_FOREGROUND, &value);
  const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                             static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
  xcb_poly_fill_rectangle(m_conn, window, gc, 1, &rect);
  xcb_free_gc(m_conn, gc);
  sync();
}

// The server handles one connection's requests in order, so the reply to this harmless query
// proves the earlier ones were processed.
void PrivateDisplay::sync() { std::free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr)); }

}  // namespace screen_testing
