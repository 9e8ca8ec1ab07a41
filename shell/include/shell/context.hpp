#pragma once
// The application context: identity, the configured windows, the per-window grants for plug-in
// commands, plug-in settings and the embedded assets. Generated at build time from app/config and
// web/ (see app/config), handed to the Builder once.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Identity {
  std::string product_name;  // "Velmora AI"
  std::string main_binary;   // "Sonavox"
  std::string version;       // "0.1.0"
  std::string identifier;    // "com.sonavox.app"
  std::string authors;
  std::string description;
};

struct WindowConfig {
  std::string label;
  std::string url;  // an embedded page, e.g. "index.html"
  std::string title;
  double x = 0, y = 0, width = 800, height = 600;
  double min_width = 0, min_height = 0;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focus = true;
  bool visible_on_all_workspaces = false;
};

// One plug-in command and the window labels (glob patterns) allowed to call it.
struct Grant {
  std::string command;  // "plugin:window|start_dragging", "plugin:event|emit", ...
  std::vector<std::string> windows;
};

struct OpenerConfig {
  std::vector<std::string> allowed_scopes;
};  // "mailto:*", "https://*", ...
struct DeepLinkConfig {
  std::vector<std::string> schemes;
};  // "sonavox"
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;           // base64 of a minisign public-key file
  std::string current_version;  // the identity's version; filled in when the updater is registered
};

struct Asset {
  std::string_view key;                  // "/index.html"
  std::span<const std::uint8_t> brotli;  // compressed content
};

struct Context {
  Identity identity;
  std::vector<WindowConfig> windows;
  std::vector<Grant> grants;
  OpenerConfig opener;
  DeepLinkConfig deep_link;
  UpdaterConfig updater;
  std::span<const Asset> assets;
};

}  // namespace shell
