#pragma once
// The web-view application shell as the rest of the app sees it: plain C++ types only. GTK and
// WebKit stay inside shell/; app code and tests talk to AppHandle and Window (tests use the fake in
// shell/testing/fake_app.hpp).
//
// Thread rules: every method may be called from any thread. Window and app changes are carried out
// on the main thread (issued there they run at once; from another thread they are queued, and
// queries wait for the reply). Listeners run on the thread that emits.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/context.hpp"

namespace shell {

// The interface speaks the shared result and JSON types.
using base::Json;
using base::Result;

struct LogicalPosition {
  double x = 0, y = 0;
};
struct LogicalSize {
  double width = 0, height = 0;
};
struct PhysicalPosition {
  int x = 0, y = 0;
};
struct PhysicalSize {
  int width = 0, height = 0;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;  // top-left in physical pixels
  PhysicalSize size;          // physical pixels
  double scale_factor = 1.0;  // physical pixels per logical point
};

// A floating panel as the app asks for it, in the platform's own terms (window level, collection
// behaviour and style bits). X11 has no panels: the shell keeps the recipe so logs and tests can
// read it back, and applies the nearest window-manager hints: keep-above for a raised level, sticky
// for "join all spaces", skip taskbar and pager for "ignores cycling", the utility window type for
// a floating panel, and neither input focus nor focus on map for a panel that becomes key only if
// needed.
struct PanelRecipe {
  unsigned style_mask = 0;
  int level = 0;
  unsigned collection_behavior = 0;
  bool floating = false;
  bool becomes_key_only_if_needed = false;
  bool hides_on_deactivate = false;
  bool works_when_modal = false;
  bool movable = true;
};

struct PanelState {
  bool is_panel = false;  // the panel hints are applied
  PanelRecipe recipe;     // the recipe last applied (default when none)
  // 0 when screen capture cannot see the window. X11 has no capture exclusion, so every window
  // reads 1, whatever was asked of set_content_protected.
  int sharing_type = 1;
};

enum class WindowEventKind { moved, resized };
enum class ActivationPolicy { regular, accessory };
enum class TitleBarStyle { visible, overlay };

// One window of the app, found by its label. Every operation reaches the main thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> close() = 0;
  virtual Result<bool> is_visible() = 0;

  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<void> set_position(LogicalPosition) = 0;
  virtual Result<void> set_physical_position(PhysicalPosition) = 0;
  virtual Result<void> set_size(LogicalSize) = 0;
  virtual Result<void> set_physical_size(PhysicalSize) = 0;
  virtual Result<void> set_min_size(std::optional<LogicalSize>) = 0;

  virtual Result<void> set_always_on_top(bool) = 0;
  virtual Result<void> set_visible_on_all_workspaces(bool) = 0;
  // On: the window stays out of the taskbar and the pager (the EWMH skip-taskbar and skip-pager
  // states). A window manager applies a change to a shown window; with none running, the window's
  // own state property is rewritten, which is what a window manager reads when it starts.
  virtual Result<void> set_skip_taskbar(bool) = 0;
  // On: the window takes no pointer input (an empty input shape), so clicks reach what is behind.
  virtual Result<void> set_ignore_cursor_events(bool) = 0;
  // Linux has no capture exclusion: the shell keeps what was asked (recording layer, also published
  // as the X property _SONAVOX_CAPTURE_EXCLUDED) so logs, tests and compositor scripts can see it.
  virtual Result<void> set_content_protected(bool) = 0;
  virtual bool content_protected() const = 0;
  // Whether screen capture really cannot see the window now: it is protected and the desktop
  // honours that. X11 keeps no window out of capture, so there the answer is always false.
  virtual Result<bool> capture_excluded() = 0;
  virtual Result<void> promote_to_panel(const PanelRecipe&) = 0;
  virtual Result<PanelState> panel_state() = 0;
  // Recorded only: the windows have no frame, so there is no title bar to lay over the content.
  virtual Result<void> set_title_bar_style(TitleBarStyle) = 0;

  // Moves and resizes of this window, on the main thread, after they happened.
  using EventListener = std::function<void(WindowEventKind)>;
  virtual void on_window_event(EventListener listener) = 0;

  // Runs script in the window's page (fire and forget).
  virtual Result<void> eval(std::string script) = 0;
};

enum class RunEventKind { exit_requested, reopen, other };
struct RunEvent {
  RunEventKind kind = RunEventKind::other;
};

// The running app. Cheap to share: hand out std::shared_ptr<AppHandle> clones.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // App events. `emit` reaches every window's page and every native listener; payloads are JSON.
  virtual Result<void> emit(std::string_view event, const Json& payload) = 0;
  virtual Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  using ListenerId = std::uint64_t;
  virtual ListenerId listen(std::string event, std::function<void(const Json& payload)> handler) = 0;
  virtual void unlisten(ListenerId) = 0;

  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  // Creates a window from a configuration (companion windows are made at run time); an error when
  // a window with that label exists or the page is not one of ours.
  virtual Result<std::shared_ptr<Window>> create_window(WindowConfig config) = 0;

  // Folders: app data and local data are $XDG_DATA_HOME/<identifier>; logs is its logs/ folder;
  // resources sit beside the executable (SONAVOX_RESOURCE_DIR overrides for tests).
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  virtual Result<std::filesystem::path> app_local_data_dir() = 0;
  virtual Result<std::filesystem::path> app_log_dir() = 0;
  virtual Result<std::filesystem::path> resource_dir() = 0;

  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  virtual Result<std::optional<Monitor>> monitor_from_point(double x, double y) = 0;
  virtual Result<PhysicalPosition> cursor_position() = 0;

  // The URL opener: opens the address with the desktop's default handler (the browser for http and
  // https) when the opener's scopes allow it, without waiting for the handler. The error names the
  // address with its query values reduced to their lengths.
  virtual Result<void> open_url(std::string_view url) = 0;

  // Regular: a Dock icon and an app-switcher entry; accessory: neither. Linux has no Dock and no
  // app-wide policy: the shell records it, and the app lists its main window in the taskbar and the
  // window switcher instead (Window::set_skip_taskbar).
  virtual Result<void> set_activation_policy(ActivationPolicy) = 0;
  virtual ActivationPolicy activation_policy() const = 0;

  // Queues work on the main thread; fails once the event loop is gone.
  virtual Result<void> run_on_main_thread(std::function<void()> work) = 0;

  // Ends the event loop through the run-event handler (exit_requested first).
  virtual void exit(int code) = 0;
  virtual void restart() = 0;

  // Managed state: one shared instance per type, registered once, looked up by type; a type that
  // was never registered answers nullptr.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(m_state_mutex);
    return m_state.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(m_state_mutex);
    auto it = m_state.find(std::type_index(typeid(T)));
    return it == m_state.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex m_state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_state;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;
// How threads other than the main thread hold the app: they lock it only for the moment of a call,
// so none of them keeps it (and the GTK and WebKit objects it owns) alive past the event loop.
using AppRef = std::weak_ptr<AppHandle>;

}  // namespace shell
