#pragma once
// The X11 backend of the screen layer, on XCB (per-request errors: a window that closes mid-way is
// an error value, never a process-wide error handler).
//
// Window list: the window manager's _NET_CLIENT_LIST_STACKING, or the root's children
// (XQueryTree, override-redirect and input-only windows left out) when no window manager keeps
// one; both are bottom-to-top and are answered reversed. The application name is the class of
// WM_CLASS (its instance when the class is empty), the title _NET_WM_NAME, else WM_NAME.
//
// Capture: a window that a compositing manager redirects is read from its Composite pixmap, so
// covered parts come out right; any other window is read from the screen (XGetImage), where parts
// covered by other windows show those windows and parts outside the screen stay black.
//
// Each call opens its own connection and closes it before returning.

#include <memory>
#include <optional>
#include <string>

#include "platform_screen/screen.hpp"

namespace platform_screen {

// `display`: an X display name (":1"); nothing uses $DISPLAY.
std::unique_ptr<ScreenSource> make_x11_screen(std::optional<std::string> display = std::nullopt);

}  // namespace platform_screen
