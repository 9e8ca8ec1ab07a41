#pragma once
// The page side of the bridge (window.__SONAVOX__), injected at document start into the top frame
// of our own pages only.

#include <string>
#include <string_view>

namespace shell::gtk {

inline constexpr std::string_view kAssetScheme = "sonavox-app";
inline constexpr std::string_view kAssetOrigin = "sonavox-app://localhost";
inline constexpr const char* kInvokeHandler = "sonavoxInvoke";
inline constexpr const char* kOpenLinkHandler = "sonavoxOpenLink";

// The label is shown to the page for display only; the native side never reads it back. The token
// rides along with every message: only the injected script knows it, so a frame of another origin
// inside one of our pages, which can reach the message handlers but gets no injected script, is
// refused.
std::string bridge_script(std::string_view window_label, bool open_links_externally, std::string_view token);

// Script that hands one app event to the page's listeners.
std::string dispatch_event_script(std::string_view event, std::string_view payload_json);

}  // namespace shell::gtk
