#pragma once
// One GTK window with its web view. Public methods may be called from any thread; each reaches the
// main thread through call(). The GTK objects are touched on the main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/app.hpp"
#include "shell/context.hpp"

namespace shell::gtk {

class GtkAppHandle;

class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  // Main thread only. The window is shown when config.visible. Its page runs in the web process of
  // `process_peer` when one is given (a view of this app that is still open), else in a new one.
  static Result<std::shared_ptr<GtkShellWindow>> create(GtkAppHandle& app, const WindowConfig& config,
                                                        WebKitWebView* process_peer);
  ~GtkShellWindow() override;

  const std::string& label() const override { return m_label; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<void> close() override;
  Result<bool> is_visible() override;
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalSize> inner_size() override;
  Result<double> scale_factor() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<void> set_position(LogicalPosition) override;
  Result<void> set_physical_position(PhysicalPosition) override;
  Result<void> set_size(LogicalSize) override;
  Result<void> set_physical_size(PhysicalSize) override;
  Result<void> set_min_size(std::optional<LogicalSize>) override;
  Result<void> set_always_on_top(bool) override;
  Result<void> set_visible_on_all_workspaces(bool) override;
  Result<void> set_skip_taskbar(bool) override;
  Result<void> set_ignore_cursor_events(bool) override;
  Result<void> set_content_protected(bool) override;
  bool content_protected() const override { return m_content_protected.load(); }
  Result<bool> capture_excluded() override;
  Result<void> promote_to_panel(const PanelRecipe&) override;
  Result<PanelState> panel_state() override;
  Result<void> set_title_bar_style(TitleBarStyle) override;
  void on_window_event(EventListener listener) override;
  Result<void> eval(std::string script) override;

  // Shell-internal, main thread.
  Result<void> start_dragging();
  Result<void> start_resize_dragging(std::string_view direction);
  Result<PhysicalPosition> inner_position();
  Result<bool> is_focused();
  std::string title();
  void page_listen(const std::string& event);
  void page_unlisten(const std::string& event);
  bool page_listens(const std::string& event) const;
  // A new page starts without listeners.
  void clear_page_listens();
  // Main thread: a configure event arrived with this geometry (logical pixels).
  void on_configure(int x, int y, int width, int height);
  // Main thread: the web process of this window's page ended without being asked to.
  void on_web_process_gone(WebKitWebProcessTerminationReason reason);
  WebKitWebView* view() const { return m_view; }
  GtkWindow* gtk_window() const { return m_window ? GTK_WINDOW(m_window) : nullptr; }
  void forget_widgets();

 private:
  GtkShellWindow(std::string label, GtkWidget* window, WebKitWebView* view, bool content_protected);
  template <class T, class F>
  Result<T> on_widget(F&& f);

  std::string m_label;
  GtkWidget* m_window;
  WebKitWebView* m_view;
  std::atomic<bool> m_content_protected;
  mutable std::mutex m_listen_mutex;
  std::map<std::string, int> m_page_listens;
  // Main thread only.
  std::optional<PanelRecipe> m_panel;
  TitleBarStyle m_title_bar = TitleBarStyle::visible;
  std::optional<GdkRectangle> m_last_geometry;
  std::optional<gint64> m_last_crash_reload;  // monotonic microseconds
  std::mutex m_event_mutex;
  std::vector<EventListener> m_event_listeners;
};

// Whether the user may resize the window (the configuration's `resizable`).
bool user_resizable(GtkWindow* window);

// Monitor description of a GdkMonitor in physical pixels.
Monitor describe_monitor(GdkMonitor* monitor);

}  // namespace shell::gtk
