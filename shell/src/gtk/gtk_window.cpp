#include "gtk_window.hpp"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>

#include <cmath>
#include <iterator>
#include <vector>

#include "base/log_line.hpp"
#include "bridge_script.hpp"
#include "gtk_app.hpp"
#include "main_thread.hpp"

namespace shell::gtk {
namespace {

// WebKit's switch for compositing every scrolling box as a layer of its own. Off where the web
// process paints on the CPU (see `composited_scrolling`): the HUD is composited every frame while
// its equalizer moves, and its answer stream as such a layer doubled a frame's cost and held back
// the frames that show an answer's first text.
void set_async_overflow_scrolling(WebKitSettings* settings, bool on) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "AsyncOverflowScrolling") == 0)
      webkit_settings_set_feature_enabled(settings, feature, on);
  }
  webkit_feature_list_unref(features);
}

std::string window_gone(const std::string& label) { return "window '" + label + "' is closed"; }

gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* window = static_cast<GtkShellWindow*>(data);
  auto* app = static_cast<GtkAppHandle*>(g_object_get_data(G_OBJECT(window->view()), "sonavox-app"));
  if (app) app->on_invoke(window->label(), window->view(), message, reply);
  return TRUE;
}

// This older signal hands over a WebKitJavascriptResult, not a JSCValue.
void on_open_link_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* window = static_cast<GtkShellWindow*>(data);
  auto* app = static_cast<GtkAppHandle*>(g_object_get_data(G_OBJECT(window->view()), "sonavox-app"));
  if (app) app->on_open_link(window->view(), webkit_javascript_result_get_js_value(result));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShellWindow*>(data)->clear_page_listens();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  static_cast<GtkShellWindow*>(data)->on_web_process_gone(reason);
}

gboolean on_configure_event(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  static_cast<GtkShellWindow*>(data)->on_configure(event->x, event->y, event->width, event->height);
  return FALSE;
}

// Compositor scripts and tests read the capture-exclusion request from this property; X11 itself
// has no way to keep a window out of screen capture.
void publish_capture_exclusion(GtkWidget* window, bool on) {
  auto* gdk = gtk_widget_get_window(window);
  if (!gdk) return;
  long value = on ? 1 : 0;  // format-32 property data is an array of long
  gdk_property_change(gdk, gdk_atom_intern_static_string("_SONAVOX_CAPTURE_EXCLUDED"),
                      gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(&value), 1);
}

// Without a window manager nobody answers the EWMH request GTK sends for a shown window, so the
// window's _NET_WM_STATE is rewritten directly: the taskbar and pager clients read it there, and a
// window manager that starts later takes it over when it manages the window.
void rewrite_skip_states_without_wm(GtkWindow* window, bool on) {
  auto* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk) || !gdk_window_is_visible(gdk)) return;  // GTK writes it at map time
  if (gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(gdk),
                                          gdk_atom_intern_static_string("_NET_WM_STATE_SKIP_TASKBAR")))
    return;  // a window manager applies the request
  auto* display = gdk_window_get_display(gdk);
  auto* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const auto xid = GDK_WINDOW_XID(gdk);
  const Atom state = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE");
  const Atom skips[] = {gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE_SKIP_TASKBAR"),
                        gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE_SKIP_PAGER")};
  std::vector<Atom> atoms;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display);
  if (XGetWindowProperty(xdisplay, xid, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
          Success &&
      type == XA_ATOM && format == 32 && data) {
    auto* held = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i)
      if (held[i] != skips[0] && held[i] != skips[1]) atoms.push_back(held[i]);
  }
  if (data) XFree(data);
  if (on) atoms.insert(atoms.end(), std::begin(skips), std::end(skips));
  XChangeProperty(xdisplay, xid, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(atoms.data()),
                  static_cast<int>(atoms.size()));
  gdk_x11_display_error_trap_pop_ignored(display);
}

// AppKit collection-behaviour bits that have an X11 counterpart.
constexpr unsigned kJoinAllSpaces = 1u << 0;
constexpr unsigned kIgnoresCycle = 1u << 6;

// A window the user may not resize is pinned by its size hints (minimum = maximum) rather than by
// GTK's own non-resizable mode, which sizes the window to its web view's request and then ignores
// the sizes the app sets.
constexpr const char* kFixedSize = "sonavox-fixed-size";

void resize_window(GtkWindow* window, int width, int height) {
  if (g_object_get_data(G_OBJECT(window), kFixedSize)) {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_window_resize(window, width, height);
}

int to_logical(int physical, int scale) {
  return static_cast<int>(std::lround(static_cast<double>(physical) / std::max(scale, 1)));
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<GtkShellWindow*>(data);
  auto* app = static_cast<GtkAppHandle*>(g_object_get_data(G_OBJECT(window->view()), "sonavox-app"));
  auto label = window->label();
  window->forget_widgets();
  if (app) app->on_window_destroyed(label);
}

WebKitUserContentManager* content_manager_for(const WindowConfig& config, bool open_links_externally,
                                              std::string_view token) {
  auto* manager = webkit_user_content_manager_new();
  // The bridge goes into the top frame of our own pages only; a page from any other origin (a
  // navigation away, an embedded frame) never sees it.
  const gchar* allow[] = {"sonavox-app://*/*", nullptr};
  auto source = bridge_script(config.label, open_links_externally, token);
  auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kInvokeHandler, nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, kOpenLinkHandler);
  return manager;
}

void apply_window_settings(GtkWindow* window, const WindowConfig& config) {
  gtk_window_set_title(window, config.title.c_str());
  // A stable role per window (with the program's fixed class) lets compositor rules match it.
  gtk_window_set_role(window, config.label.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  else gtk_window_move(window, static_cast<int>(config.x), static_cast<int>(config.y));
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_width);
    hints.min_height = static_cast<int>(config.min_height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, true);
  if (!config.resizable) g_object_set_data(G_OBJECT(window), kFixedSize, GINT_TO_POINTER(1));
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, true);
  gtk_window_set_focus_on_map(window, config.focus);
  if (config.visible_on_all_workspaces) gtk_window_stick(window);
  if (config.transparent) {
    if (auto* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window))))
      gtk_widget_set_visual(GTK_WIDGET(window), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), true);
  }
}

}  // namespace

bool user_resizable(GtkWindow* window) { return !g_object_get_data(G_OBJECT(window), kFixedSize); }

Monitor describe_monitor(GdkMonitor* monitor) {
  GdkRectangle g;
  gdk_monitor_get_geometry(monitor, &g);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return Monitor{model ? model : "monitor",
                 {g.x * scale, g.y * scale},
                 {g.width * scale, g.height * scale},
                 static_cast<double>(scale)};
}

Result<std::shared_ptr<GtkShellWindow>> GtkShellWindow::create(GtkAppHandle& app, const WindowConfig& config,
                                                               WebKitWebView* process_peer) {
  auto* manager = content_manager_for(config, app.plugins().opener && app.plugins().open_links_externally,
                                      app.bridge_token());
  // Every page is ours and from one origin, so a second web process would isolate nothing; it would
  // only cost its memory and its own timers at rest. The related view lends its process only: the
  // content manager (bridge script, message handlers) and the settings stay this window's own.
  // A related view brings its web context along; WebKit refuses to be given both.
  auto* view = WEBKIT_WEB_VIEW(process_peer ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", process_peer,
                                                           "user-content-manager", manager, nullptr)
                                            : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(),
                                                           "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  auto* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, true);
  webkit_settings_set_javascript_can_access_clipboard(settings, false);
  set_async_overflow_scrolling(settings, composited_scrolling(app.rendering()));
  // WebKit's compositing of only what changed in a frame (its UseDamagingInformationForCompositing
  // feature) stays off, as WebKit ships it: on a transparent view each frame is then drawn only
  // where it changed and the rest of the window comes out transparent, and the frame after an
  // answer's first text, which changes most of the window, comes later rather than sooner.
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  g_object_set_data(G_OBJECT(view), "sonavox-app", &app);

  auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  apply_window_settings(GTK_WINDOW(window), config);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (!config.resizable)
    resize_window(GTK_WINDOW(window), static_cast<int>(config.width), static_cast<int>(config.height));

  auto self = std::shared_ptr<GtkShellWindow>(new GtkShellWindow(config.label, window, view, config.content_protected));
  g_signal_connect(manager, ("script-message-with-reply-received::" + std::string(kInvokeHandler)).c_str(),
                   G_CALLBACK(on_invoke_message), self.get());
  g_signal_connect(manager, ("script-message-received::" + std::string(kOpenLinkHandler)).c_str(),
                   G_CALLBACK(on_open_link_message), self.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), self.get());
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure_event), self.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), self.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), self.get());

  auto uri = std::string(kAssetOrigin) + "/" + (config.url.starts_with('/') ? config.url.substr(1) : config.url);
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (config.visible) gtk_widget_show(window);
  else gtk_widget_realize(window);
  publish_capture_exclusion(window, config.content_protected);
  return self;
}

GtkShellWindow::GtkShellWindow(std::string label, GtkWidget* window, WebKitWebView* view, bool content_protected)
    : m_label(std::move(label)), m_window(window), m_view(view), m_content_protected(content_protected) {}

GtkShellWindow::~GtkShellWindow() = default;

void GtkShellWindow::forget_widgets() {
  if (m_view) {
    auto* manager = webkit_web_view_get_user_content_manager(m_view);
    g_signal_handlers_disconnect_by_data(manager, this);
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_object_set_data(G_OBJECT(m_view), "sonavox-app", nullptr);
  }
  if (m_window) g_signal_handlers_disconnect_by_data(m_window, this);
  m_window = nullptr;
  m_view = nullptr;
}

template <class T, class F>
Result<T> GtkShellWindow::on_widget(F&& f) {
  auto self = shared_from_this();
  return call<T>([self, f = std::forward<F>(f)]() -> Result<T> {
    if (!self->m_window) return std::unexpected(window_gone(self->m_label));
    return f(GTK_WINDOW(self->m_window));
  });
}

Result<void> GtkShellWindow::show() {
  return on_widget<void>([](GtkWindow* w) -> Result<void> {
    gtk_widget_show(GTK_WIDGET(w));
    return {};
  });
}
Result<void> GtkShellWindow::hide() {
  return on_widget<void>([](GtkWindow* w) -> Result<void> {
    gtk_widget_hide(GTK_WIDGET(w));
    return {};
  });
}
Result<void> GtkShellWindow::unminimize() {
  return on_widget<void>([](GtkWindow* w) -> Result<void> {
    gtk_window_deiconify(w);
    return {};
  });
}
Result<void> GtkShellWindow::set_focus() {
  return on_widget<void>([](GtkWindow* w) -> Result<void> {
    gtk_window_present(w);
    return {};
  });
}
Result<void> GtkShellWindow::close() {
  return on_widget<void>([](GtkWindow* w) -> Result<void> {
    gtk_widget_destroy(GTK_WIDGET(w));
    return {};
  });
}
Result<bool> GtkShellWindow::is_visible() {
  return on_widget<bool>([](GtkWindow* w) -> Result<bool> { return bool(gtk_widget_get_visible(GTK_WIDGET(w))); });
}

Result<PhysicalPosition> GtkShellWindow::outer_position() {
  return on_widget<PhysicalPosition>([](GtkWindow* w) -> Result<PhysicalPosition> {
    int x = 0, y = 0, scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    gtk_window_get_position(w, &x, &y);
    return PhysicalPosition{x * scale, y * scale};
  });
}
Result<PhysicalPosition> GtkShellWindow::inner_position() {
  return on_widget<PhysicalPosition>([](GtkWindow* w) -> Result<PhysicalPosition> {
    int x = 0, y = 0, scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    if (auto* gdk = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_origin(gdk, &x, &y);
    return PhysicalPosition{x * scale, y * scale};
  });
}
Result<PhysicalSize> GtkShellWindow::outer_size() {
  return on_widget<PhysicalSize>([](GtkWindow* w) -> Result<PhysicalSize> {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    if (auto* gdk = gtk_widget_get_window(GTK_WIDGET(w))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      return PhysicalSize{frame.width * scale, frame.height * scale};
    }
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return PhysicalSize{width * scale, height * scale};
  });
}
Result<PhysicalSize> GtkShellWindow::inner_size() {
  return on_widget<PhysicalSize>([](GtkWindow* w) -> Result<PhysicalSize> {
    int width = 0, height = 0, scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    gtk_window_get_size(w, &width, &height);
    return PhysicalSize{width * scale, height * scale};
  });
}
Result<double> GtkShellWindow::scale_factor() {
  return on_widget<double>(
      [](GtkWindow* w) -> Result<double> { return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w))); });
}
Result<std::optional<Monitor>> GtkShellWindow::current_monitor() {
  return on_widget<std::optional<Monitor>>([](GtkWindow* w) -> Result<std::optional<Monitor>> {
    auto* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    auto* monitor = gdk ? gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk) : nullptr;
    if (!monitor) return std::nullopt;
    return describe_monitor(monitor);
  });
}
Result<bool> GtkShellWindow::is_focused() {
  return on_widget<bool>([](GtkWindow* w) -> Result<bool> { return bool(gtk_window_is_active(w)); });
}
std::string GtkShellWindow::title() {
  return m_window ? gtk_window_get_title(GTK_WINDOW(m_window)) ? gtk_window_get_title(GTK_WINDOW(m_window)) : "" : "";
}

Result<void> GtkShellWindow::set_position(LogicalPosition p) {
  return on_widget<void>([p](GtkWindow* w) -> Result<void> {
    gtk_window_move(w, static_cast<int>(p.x), static_cast<int>(p.y));
    return {};
  });
}
Result<void> GtkShellWindow::set_physical_position(PhysicalPosition p) {
  return on_widget<void>([p](GtkWindow* w) -> Result<void> {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    gtk_window_move(w, to_logical(p.x, scale), to_logical(p.y, scale));
    return {};
  });
}
Result<void> GtkShellWindow::set_physical_size(PhysicalSize s) {
  if (s.width <= 0 || s.height <= 0) return std::unexpected(std::string("window size must be positive"));
  return on_widget<void>([s](GtkWindow* w) -> Result<void> {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    resize_window(w, std::max(1, to_logical(s.width, scale)), std::max(1, to_logical(s.height, scale)));
    return {};
  });
}
Result<void> GtkShellWindow::set_size(LogicalSize s) {
  if (s.width <= 0 || s.height <= 0) return std::unexpected(std::string("window size must be positive"));
  return on_widget<void>([s](GtkWindow* w) -> Result<void> {
    resize_window(w, static_cast<int>(s.width), static_cast<int>(s.height));
    return {};
  });
}
Result<void> GtkShellWindow::set_min_size(std::optional<LogicalSize> s) {
  return on_widget<void>([s](GtkWindow* w) -> Result<void> {
    GdkGeometry hints{};
    if (s) {
      hints.min_width = static_cast<int>(s->width);
      hints.min_height = static_cast<int>(s->height);
    }
    gtk_window_set_geometry_hints(w, nullptr, &hints, s ? GDK_HINT_MIN_SIZE : GdkWindowHints(0));
    return {};
  });
}
Result<void> GtkShellWindow::set_always_on_top(bool on) {
  return on_widget<void>([on](GtkWindow* w) -> Result<void> {
    gtk_window_set_keep_above(w, on);
    return {};
  });
}
Result<void> GtkShellWindow::set_visible_on_all_workspaces(bool on) {
  return on_widget<void>([on](GtkWindow* w) -> Result<void> {
    on ? gtk_window_stick(w) : gtk_window_unstick(w);
    return {};
  });
}
Result<void> GtkShellWindow::set_skip_taskbar(bool on) {
  return on_widget<void>([on](GtkWindow* w) -> Result<void> {
    gtk_window_set_skip_taskbar_hint(w, on);
    gtk_window_set_skip_pager_hint(w, on);
    rewrite_skip_states_without_wm(w, on);
    return {};
  });
}
Result<void> GtkShellWindow::set_ignore_cursor_events(bool on) {
  // An empty input shape lets clicks fall through to whatever is below; none restores it.
  return on_widget<void>([on](GtkWindow* w) -> Result<void> {
    auto* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (!gdk) return std::unexpected(std::string("window is not realized"));
    if (on) {
      auto* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
    return {};
  });
}
Result<void> GtkShellWindow::set_content_protected(bool on) {
  // X11 has no capture exclusion: keep what was asked so logs and tests can see it.
  return on_widget<void>([this, on](GtkWindow* w) -> Result<void> {
    m_content_protected = on;
    publish_capture_exclusion(GTK_WIDGET(w), on);
    return {};
  });
}

Result<bool> GtkShellWindow::capture_excluded() {
  // Every X11 client may read every window's pixels; only a compositor rule can black one out, and
  // the app cannot see whether one does.
  return false;
}

Result<void> GtkShellWindow::promote_to_panel(const PanelRecipe& recipe) {
  return on_widget<void>([this, recipe](GtkWindow* w) -> Result<void> {
    auto* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (!gdk) return std::unexpected(std::string("window is not realized"));
    if (!GDK_IS_X11_WINDOW(gdk)) return std::unexpected(std::string("not an X11 window"));
    // Set on a realized window these become the hints the window manager reads at map time; on a
    // mapped one GTK asks the window manager to change the state.
    if (recipe.floating) gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    if (recipe.level > 0) gtk_window_set_keep_above(w, true);
    if (recipe.collection_behavior & kJoinAllSpaces) gtk_window_stick(w);
    if (recipe.collection_behavior & kIgnoresCycle) {
      gtk_window_set_skip_taskbar_hint(w, true);
      gtk_window_set_skip_pager_hint(w, true);
    }
    if (recipe.becomes_key_only_if_needed) {
      gtk_window_set_accept_focus(w, false);
      gtk_window_set_focus_on_map(w, false);
    }
    m_panel = recipe;
    return {};
  });
}

Result<PanelState> GtkShellWindow::panel_state() {
  return on_widget<PanelState>([this](GtkWindow*) -> Result<PanelState> {
    // X11 cannot keep a window out of screen capture, whatever was recorded.
    return PanelState{m_panel.has_value(), m_panel.value_or(PanelRecipe{}), 1};
  });
}

Result<void> GtkShellWindow::set_title_bar_style(TitleBarStyle style) {
  return on_widget<void>([this, style](GtkWindow*) -> Result<void> {
    m_title_bar = style;
    return {};
  });
}

void GtkShellWindow::on_window_event(EventListener listener) {
  std::lock_guard lock(m_event_mutex);
  m_event_listeners.push_back(std::move(listener));
}

void GtkShellWindow::on_configure(int x, int y, int width, int height) {
  std::vector<WindowEventKind> events;
  if (!m_last_geometry || m_last_geometry->x != x || m_last_geometry->y != y) events.push_back(WindowEventKind::moved);
  if (!m_last_geometry || m_last_geometry->width != width || m_last_geometry->height != height)
    events.push_back(WindowEventKind::resized);
  m_last_geometry = GdkRectangle{x, y, width, height};
  if (events.empty()) return;
  std::vector<EventListener> listeners;
  {
    std::lock_guard lock(m_event_mutex);
    listeners = m_event_listeners;
  }
  for (auto kind : events)
    for (auto& listener : listeners) listener(kind);
}

void GtkShellWindow::on_web_process_gone(WebKitWebProcessTerminationReason reason) {
  // A process ended through WebKit's API was ended on purpose; a forgotten view has no page to load.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !m_view) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
  // One process serves every window, so a crash blanks them all; each page is loaded again. A page
  // that brings its process down as it loads would do so without end: within 10 s of its last
  // reload it stays blank.
  constexpr gint64 kReloadGap = 10 * G_USEC_PER_SEC;
  const auto now = g_get_monotonic_time();
  if (m_last_crash_reload && now - *m_last_crash_reload < kReloadGap) {
    base::log_line("[shell] the web process of window '" + m_label + "' " + why +
                   " again within 10 s of reloading its page; left blank");
    return;
  }
  m_last_crash_reload = now;
  base::log_line("[shell] the web process of window '" + m_label + "' " + why + "; reloading its page");
  webkit_web_view_reload(m_view);
}

Result<void> GtkShellWindow::eval(std::string script) {
  auto self = shared_from_this();
  bool queued = dispatch([self, script = std::move(script)](Run run) {
    if (run == Run::yes && self->m_view)
      webkit_web_view_evaluate_javascript(self->m_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
  });
  if (!queued) return std::unexpected(loop_gone());
  return {};
}

Result<void> GtkShellWindow::start_dragging() {
  if (!m_window) return std::unexpected(window_gone(m_label));
  auto* seat = gdk_display_get_default_seat(gtk_widget_get_display(m_window));
  int x = 0, y = 0;
  gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(m_window), 1, x, y, GDK_CURRENT_TIME);
  return {};
}

Result<void> GtkShellWindow::start_resize_dragging(std::string_view direction) {
  if (!m_window) return std::unexpected(window_gone(m_label));
  static constexpr std::pair<std::string_view, GdkWindowEdge> kEdges[] = {
      {"North", GDK_WINDOW_EDGE_NORTH},
      {"South", GDK_WINDOW_EDGE_SOUTH},
      {"East", GDK_WINDOW_EDGE_EAST},
      {"West", GDK_WINDOW_EDGE_WEST},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
      {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
  };
  for (auto [name, edge] : kEdges) {
    if (name != direction) continue;
    auto* seat = gdk_display_get_default_seat(gtk_widget_get_display(m_window));
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    gtk_window_begin_resize_drag(GTK_WINDOW(m_window), edge, 1, x, y, GDK_CURRENT_TIME);
    return {};
  }
  return std::unexpected("unknown resize direction: " + std::string(direction));
}

void GtkShellWindow::page_listen(const std::string& event) {
  std::lock_guard lock(m_listen_mutex);
  ++m_page_listens[event];
}
void GtkShellWindow::page_unlisten(const std::string& event) {
  std::lock_guard lock(m_listen_mutex);
  if (auto it = m_page_listens.find(event); it != m_page_listens.end() && --it->second <= 0) m_page_listens.erase(it);
}
void GtkShellWindow::clear_page_listens() {
  std::lock_guard lock(m_listen_mutex);
  m_page_listens.clear();
}
bool GtkShellWindow::page_listens(const std::string& event) const {
  std::lock_guard lock(m_listen_mutex);
  return m_page_listens.contains(event);
}

}  // namespace shell::gtk
