/*
 * Runs a desktop app whose windows are WebKit pages served from embedded assets. start() decides
 * the rendering, then creates the web context and the configured windows, still hidden; run_loop()
 * must follow it, runs the setup hook inside the GLib loop, shows those windows and later takes
 * everything down in a fixed order. A page's call enters through on_invoke, passes the origin and
 * token checks, goes to the router and is answered through a resolver; events travel the other
 * way, from emit through deliver_to_pages. m_mutex guards the windows, listeners and deep links,
 * and is released before listeners or page scripts run.
 */
#include "gtk_app.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/log_line.hpp"
#include "bridge_script.hpp"
#include "main_thread.hpp"
#include "shell/assets.hpp"
#include "shell/deep_link.hpp"
#include "shell/folders.hpp"
#include "shell/opener.hpp"
#include "shell/redact.hpp"

namespace shell::gtk {
namespace {

using namespace std::chrono_literals;

// Wraps a command's outcome in one envelope, so the page can tell the cases apart by "ok": a
// result of 5 becomes {"ok":true,"value":5}, an error {"error":"...","ok":false}.
std::string reply_text(const Result<Json>& result) {
  Json body = result ? Json{{"ok", true}, {"value", *result}} : Json{{"ok", false}, {"error", result.error()}};
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw here and
  // the page would get no answer.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Replies are built in a context of our own: the message's context belongs to WebKit and may be gone
// by the time an asynchronous command answers. Main thread only.
JSCContext* reply_context() {
  // Created on first use and kept for the life of the process, so no reply has to manage its
  // lifetime.
  static JSCContext* context = jsc_context_new();
  return context;
}

// Hands one reply back to the page; WebKit objects are touched on the main thread only.
Resolver::Reply page_reply(WebKitScriptMessageReply* reply) {
  // An async command may drop the last reference on a worker, or after the loop has ended: the
  // release then goes to the main thread, or, with the loop gone, the reply is kept until exit.
  struct Held {
    WebKitScriptMessageReply* reply;
    explicit Held(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (on_main_thread()) {
        webkit_script_message_reply_unref(reply);
        return;
      }
      (void)dispatch([r = reply](Run) { webkit_script_message_reply_unref(r); });
    }
  };
  // The returned function may be copied, and each copy shares this one Held, so the reference
  // taken here is released once, after the last copy is gone.
  auto held = std::make_shared<Held>(reply);
  return [held](Result<Json> result) {
    // The result is turned into text on the calling thread; only the string and the shared Held
    // cross to the main thread.
    auto send = [held, text = reply_text(result)](Run run) {
      if (run == Run::no) return;
      auto* value = jsc_value_new_string(reply_context(), text.c_str());
      webkit_script_message_reply_return_value(held->reply, value);
      g_object_unref(value);
    };
    if (on_main_thread()) send(Run::yes);
    else dispatch(std::move(send));
  };
}

// Makes the secret that bridge messages must carry: 16 random bytes written as 32 hex digits.
// Without full randomness the process aborts rather than run with a guessable token.
std::string random_token() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The high four bits come first: 0xA7 gives "a7".
  for (auto b : bytes) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

// The message as JSON when it carries this app's bridge token, else nullopt.
std::optional<Json> bridge_message(JSCValue* message, const std::string& token) {
  if (!jsc_value_is_string(message)) return std::nullopt;
  char* text = jsc_value_to_string(message);
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so fails the next check like any other wrong message.
  auto parsed = Json::parse(text, nullptr, false);
  g_free(text);
  if (!parsed.is_object()) return std::nullopt;
  auto it = parsed.find("token");
  if (it == parsed.end() || !it->is_string() || it->get<std::string>() != token) return std::nullopt;
  return parsed;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkAppHandle*>(data)->serve(request);
}

// Whether the X display renders directly: with DRI3 a GPU's frames are handed to the server
// without a copy; a virtual or remote X server (Xvfb, Xvnc) has none.
bool display_renders_directly() {
  auto* display = gdk_display_get_default();
  // gdk_x11_display_get_xdisplay may be used on an X11 display only, so a missing display or
  // another backend answers false before it is reached.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension(gdk_x11_display_get_xdisplay(display), "DRI3", &opcode, &event, &error);
}

// GLib calls this from the main loop and not inside the signal handler itself, so it may lock,
// allocate and call exit(). Continuing keeps the source installed, which run_loop relies on when
// it removes the source by its id.
gboolean on_unix_signal(gpointer data) {
  static_cast<GtkAppHandle*>(data)->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Splits the NUL-separated command line. For "app\0--x\0", 8 bytes long, the first piece ends at 3
// and the second runs from 4 to 7; start then becomes 8 and the loop stops. Empty arguments are
// kept as empty strings, and an unreadable file gives an empty list.
std::vector<std::string> process_argv() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  for (std::size_t start = 0; start < all.size();) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    argv.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

// The initialisers depend on the members' declaration order: m_router reads its grants from
// m_context, which must already be filled, because the context parameter has been moved from by
// then. For the same reason the body reads m_argv and not argv.
GtkAppHandle::GtkAppHandle(Context context, PluginSettings plugins, InvokeHandler handler,
                           std::vector<std::string> argv)
    : m_context(std::move(context)),
      m_plugins(std::move(plugins)),
      m_router(GrantTable(m_context.grants), std::move(handler)),
      m_argv(std::move(argv)),
      m_bridge_token(random_token()) {
  if (m_plugins.deep_link) m_deep_links = deep_link_urls(m_argv, m_context.deep_link.schemes);
  // Kept as a path, not /proc/self/exe: after an update replaced the program file, a restart must
  // run the new program at that path, not the old inode the proc link still points to.
  std::error_code ec;
  m_exe_path = std::filesystem::read_symlink("/proc/self/exe", ec);
  register_plugin_commands();
}

// run_loop normally ends the web context itself and leaves null here; this covers an app that was
// started but whose loop never finished.
GtkAppHandle::~GtkAppHandle() {
  if (m_web_context) g_object_unref(m_web_context);
}

// Stops at the first failure and returns its error. Rendering comes first because
// GtkShellWindow::create reads the choice for each view's settings.
Result<void> GtkAppHandle::start() {
  m_rendering = machine_rendering();
  apply_rendering(m_rendering);
  auto data = app_data_dir();
  if (!data) return std::unexpected(data.error());
  // A fixed data folder keeps the pages' local storage across restarts.
  auto web_data = (*data / "webview").string();
  auto web_cache = (*data / "webview-cache").string();
  auto* manager = webkit_website_data_manager_new("base-data-directory", web_data.c_str(), "base-cache-directory",
                                                  web_cache.c_str(), nullptr);
  m_web_context = webkit_web_context_new_with_website_data_manager(manager);
  // The web context holds its own reference to the manager, so the local one can go.
  g_object_unref(manager);
  webkit_web_context_set_cache_model(m_web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto* security = webkit_web_context_get_security_manager(m_web_context);
  std::string scheme(kAssetScheme);
  // The handler gets a bare pointer to this object and takes no share in it, so the app must
  // outlive the requests made through this context.
  webkit_web_context_register_uri_scheme(m_web_context, scheme.c_str(), on_scheme_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  // Each config is a copy, so clearing its visible flag leaves m_context as configured. The label
  // is remembered instead, and run_loop shows the window after setup.
  for (auto config : m_context.windows) {
    if (config.visible) m_show_after_setup.push_back(config.label);
    config.visible = false;
    if (auto made = create_window(config); !made) return std::unexpected(made.error());
  }
  return {};
}

// Answers one page request with an embedded asset, or with a not-found error. Each path finishes
// the request once.
void GtkAppHandle::serve(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = serve_asset(m_context.assets, path ? path : "");
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to the heap so that the GBytes can point at it without a copy. WebKit reads the
  // stream after this function has returned; the vector is deleted when the last reference to the
  // bytes goes.
  auto* body = new std::vector<std::uint8_t>(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  // Read before the local reference to the bytes is given up.
  auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream, size, asset->content_type.c_str());
  g_object_unref(stream);
}

// False while the view has no URI yet. The slash belongs to the match: without it, a host whose
// name merely begins with the asset host's name would pass too.
bool GtkAppHandle::is_our_page(WebKitWebView* view) const {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(std::string(kAssetOrigin) + "/");
}

// Takes one command call from a page. The resolver is made before any check, so each refusal below
// can still answer the waiting page.
void GtkAppHandle::on_invoke(const std::string& window_label, WebKitWebView* view, JSCValue* message,
                             WebKitScriptMessageReply* reply) {
  auto resolver = std::make_shared<Resolver>(page_reply(reply));
  auto parsed = is_our_page(view) ? bridge_message(message, m_bridge_token) : std::nullopt;
  if (!parsed) return resolver->reject("the bridge is not available to this page");
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return resolver->reject("malformed bridge message");
  // A call without "args" gets an empty object, so handlers need not tell missing arguments from
  // empty ones.
  Invoke call{cmd->get<std::string>(), parsed->value("args", Json::object()), window_label, resolver};
  // Drops the local share: from here the resolver lives only as long as the call and whatever the
  // call was handed to.
  resolver.reset();
  m_router.route(shared_from_this(), std::move(call));
}

// Nothing is sent back to the page: an unsuitable message is dropped silently, and only a failed
// open is logged.
void GtkAppHandle::on_open_link(WebKitWebView* view, JSCValue* message) {
  if (!m_plugins.opener || !is_our_page(view)) return;
  auto parsed = bridge_message(message, m_bridge_token);
  if (!parsed || !parsed->contains("url") || !(*parsed)["url"].is_string()) return;
  auto url = (*parsed)["url"].get<std::string>();
  if (!is_external_link_scheme(url)) return;
  if (auto opened = open_url(url); !opened) base::log_line("[opener] " + opened.error());
}

// The scope check sits here and not in on_open_link, so it also holds for callers that reach this
// through the AppHandle interface. Both error texts carry the redacted URL.
Result<void> GtkAppHandle::open_url(std::string_view url) {
  if (!opener_allows(m_context.opener.allowed_scopes, url))
    return std::unexpected("url not allowed by the opener scope: " + redact_url_query(url));
  GError* error = nullptr;
  // Launched by GIO through the desktop's handler: no shell ever sees the URL.
  std::string text(url);
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected("open " + redact_url_query(url) + ": " + message);
  }
  return {};
}

Result<void> GtkAppHandle::emit(std::string_view event, const Json& payload) {
  // Handlers are copied under the lock and called after it is released. A handler may therefore
  // call listen, unlisten or emit without deadlocking on the mutex; one that is removed in between
  // can still run one last time.
  std::vector<std::function<void(const Json&)>> handlers;
  {
    std::lock_guard lock(m_mutex);
    for (auto& [_, listener] : m_listeners)
      if (listener.first == event) handlers.push_back(listener.second);
  }
  // Native handlers run on the calling thread, in the order they were registered, since the map is
  // sorted by rising id.
  for (auto& handler : handlers) handler(payload);
  deliver_to_pages(std::nullopt, event, payload);
  return {};
}

// Reaches the page of one window only and calls no native listener. A window that closes between
// this check and the delivery is skipped without an error.
Result<void> GtkAppHandle::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (!window_by_label(label)) return std::unexpected("no window '" + std::string(label) + "'");
  deliver_to_pages(std::string(label), event, payload);
  return {};
}

// Builds the script once on the calling thread, then runs it in the matching windows; no target
// means all windows. On the main thread this happens before the call returns, elsewhere it is
// queued.
void GtkAppHandle::deliver_to_pages(std::optional<std::string> target, std::string_view event, const Json& payload) {
  auto script = dispatch_event_script(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  auto self = shared_from_this();
  auto deliver = [self, target = std::move(target), event = std::string(event), script](Run run) {
    if (run == Run::no) return;
    std::vector<std::shared_ptr<GtkShellWindow>> windows;
    {
      std::lock_guard lock(self->m_mutex);
      for (auto& [label, w] : self->m_windows)
        if (!target || *target == label) windows.push_back(w);
    }
    // The shared pointers keep the windows alive without the lock. A destroyed window has a null
    // view, and a page that did not ask for the event is not woken by a script.
    for (auto& w : windows)
      if (w->view() && w->page_listens(event))
        webkit_web_view_evaluate_javascript(w->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  if (on_main_thread()) deliver(Run::yes);
  else dispatch(std::move(deliver));
}

AppHandle::ListenerId GtkAppHandle::listen(std::string event, std::function<void(const Json&)> handler) {
  std::lock_guard lock(m_mutex);
  // Ids start at 1 and are not reused, so unlisten with an old id cannot remove a newer listener.
  auto id = ++m_next_listener;
  m_listeners[id] = {std::move(event), std::move(handler)};
  return id;
}

void GtkAppHandle::unlisten(ListenerId id) {
  std::lock_guard lock(m_mutex);
  m_listeners.erase(id);
}

std::shared_ptr<GtkShellWindow> GtkAppHandle::window_by_label(std::string_view label) {
  std::lock_guard lock(m_mutex);
  auto it = m_windows.find(label);
  return it == m_windows.end() ? nullptr : it->second;
}

std::shared_ptr<Window> GtkAppHandle::get_window(std::string_view label) { return window_by_label(label); }

std::vector<std::shared_ptr<Window>> GtkAppHandle::windows() {
  std::lock_guard lock(m_mutex);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [_, w] : m_windows) out.push_back(w);
  return out;
}

// Returns the first live view in label order, or null for the first window, which then gets the
// web context instead. The pointer carries no reference, so it must be used before control returns
// to the main loop.
WebKitWebView* GtkAppHandle::process_peer() {
  std::lock_guard lock(m_mutex);
  for (auto& [_, w] : m_windows)
    if (w->view()) return w->view();
  return nullptr;
}

Result<std::shared_ptr<Window>> GtkAppHandle::create_window(WindowConfig config) {
  if (config.label.empty()) return std::unexpected(std::string("a window needs a label"));
  if (config.url.find("://") != std::string::npos)
    return std::unexpected("windows load embedded pages only, not " + redact_url_query(config.url));
  return call<std::shared_ptr<Window>>([this, config = std::move(config)]() -> Result<std::shared_ptr<Window>> {
    if (window_by_label(config.label)) return std::unexpected("window '" + config.label + "' exists");
    if (!m_web_context) return std::unexpected(std::string("the app is not started"));
    auto made = GtkShellWindow::create(*this, config, process_peer());
    if (!made) return std::unexpected(made.error());
    // Locked only now, because window_by_label and process_peer above take the same non-recursive
    // mutex themselves.
    std::lock_guard lock(m_mutex);
    m_windows.emplace(config.label, *made);
    return std::shared_ptr<Window>(*made);
  });
}

// The caller passes a copy of the label, since the erase may free the window that owns the
// original.
void GtkAppHandle::on_window_destroyed(const std::string& label) {
  bool last;
  {
    std::lock_guard lock(m_mutex);
    m_windows.erase(label);
    last = m_windows.empty();
  }
  // Closing the last window ends the app the orderly way.
  if (last && !m_exiting) exit(0);
}

Result<std::filesystem::path> GtkAppHandle::app_data_dir() {
  auto dir = app_data_dir_for(m_context.identity.identifier, std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  if (!dir) return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME is set"));
  return *dir;
}
Result<std::filesystem::path> GtkAppHandle::app_local_data_dir() { return app_data_dir(); }
Result<std::filesystem::path> GtkAppHandle::app_log_dir() {
  auto data = app_data_dir();
  if (!data) return data;
  return *data / "logs";
}
Result<std::filesystem::path> GtkAppHandle::resource_dir() {
  // An empty variable counts as unset. Otherwise the folder lies beside the program:
  // /opt/app/bin/x gives /opt/app/bin/resources.
  if (const char* dir = std::getenv("SONAVOX_RESOURCE_DIR"); dir && *dir) return std::filesystem::path(dir);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("resource folder: " + ec.message());
  return exe.parent_path() / "resources";
}

Result<std::optional<Monitor>> GtkAppHandle::primary_monitor() {
  return call<std::optional<Monitor>>([]() -> Result<std::optional<Monitor>> {
    auto* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("no display"));
    auto* monitor = gdk_display_get_primary_monitor(display);
    // Some displays name no primary monitor; the first one then stands in, and only a display
    // without monitors yields nullopt.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    return describe_monitor(monitor);
  });
}

Result<std::vector<Monitor>> GtkAppHandle::available_monitors() {
  return call<std::vector<Monitor>>([]() -> Result<std::vector<Monitor>> {
    auto* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("no display"));
    std::vector<Monitor> out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      out.push_back(describe_monitor(gdk_display_get_monitor(display, i)));
    return out;
  });
}

// Takes physical pixels, as describe_monitor reports them. The right and bottom edges are
// exclusive: with one monitor 1920 wide at 0 and another starting at 1920, x = 1920 belongs to the
// second alone.
Result<std::optional<Monitor>> GtkAppHandle::monitor_from_point(double x, double y) {
  auto monitors = available_monitors();
  if (!monitors) return std::unexpected(monitors.error());
  for (const auto& m : *monitors)
    if (x >= m.position.x && y >= m.position.y && x < m.position.x + m.size.width && y < m.position.y + m.size.height)
      return m;
  return std::nullopt;
}

Result<PhysicalPosition> GtkAppHandle::cursor_position() {
  return call<PhysicalPosition>([]() -> Result<PhysicalPosition> {
    auto* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("no display"));
    int x = 0, y = 0;
    GdkScreen* screen = nullptr;
    gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), &screen, &x, &y);
    int scale = 1;
    // GDK reports logical coordinates, so they are multiplied by the scale of the monitor under
    // the pointer: (100, 50) at scale 2 becomes (200, 100).
    if (auto* monitor = gdk_display_get_monitor_at_point(display, x, y)) scale = gdk_monitor_get_scale_factor(monitor);
    return PhysicalPosition{x * scale, y * scale};
  });
}

Result<void> GtkAppHandle::set_activation_policy(ActivationPolicy policy) {
  // Linux has no Dock and no app-level activation policy: recorded for logs and tests; the taskbar
  // entry is a window's own state.
  m_activation_policy = policy;
  return {};
}

// Queues the work even when called on the main thread, so it does not run inside this call.
// Success means only that it was queued: if the loop ends first, the work is dropped.
Result<void> GtkAppHandle::run_on_main_thread(std::function<void()> work) {
  bool queued = dispatch([work = std::move(work)](Run run) {
    if (run == Run::yes) work();
  });
  if (!queued) return std::unexpected(loop_gone());
  return {};
}

void GtkAppHandle::exit(int code) {
  auto self = shared_from_this();
  auto request = [self, code](Run run) {
    if (run == Run::yes) self->request_exit(code);
  };
  if (on_main_thread()) request(Run::yes);
  else dispatch(std::move(request));
}

void GtkAppHandle::restart() {
  // Set before the exit is requested, because run_loop reads it once the loop has ended.
  m_restart = true;
  exit(0);
}

void GtkAppHandle::request_exit(int code) {
  // The first request wins: after exit(1), a later exit(0) changes nothing. The flag is raised
  // before the handler runs, so a handler that calls exit itself returns here at once.
  if (m_exiting.exchange(true)) return;
  m_exit_code = code;
  // The handler may block (children are shut down there); the exit is never prevented.
  if (m_on_event) m_on_event(shared_from_this(), RunEvent{RunEventKind::exit_requested});
  if (m_loop) g_main_loop_quit(m_loop);
}

void GtkAppHandle::set_instance_lock(InstanceLock lock) {
  m_instance_lock.emplace(std::move(lock));
  // Hand-overs are read on the lock's own thread, so a peer that connects and says nothing never
  // holds the main thread. Each is acknowledged here once the main thread takes it: a launch
  // handed to an app that is already ending hears nothing and tries again, then finds the lock free.
  auto weak = weak_from_this();
  // The callback holds only a weak pointer: the app owns the lock, and a strong one stored in it
  // would keep the app alive for ever.
  auto served = m_instance_lock->serve([weak](Handover handover, HandoverReply reply) {
    auto self = weak.lock();
    if (!self) return;
    // Shared, so the queued closure can be copied without copying the hand-over or its reply.
    auto held = std::make_shared<std::pair<Handover, HandoverReply>>(std::move(handover), std::move(reply));
    dispatch([self, held](Run run) {
      if (run == Run::no) return;
      // Acknowledged before the launch is handled, so the second process does not wait for the
      // app's own hook.
      held->second.acknowledge();
      self->on_second_launch(std::move(held->first));
    });
  });
  if (!served) base::log_line("[single-instance] " + served.error());
}

void GtkAppHandle::on_second_launch(Handover handover) {
  base::log_line("[single-instance] second launch handed over " + std::to_string(handover.argv.size()) +
                 " argument(s)");
  auto urls = m_plugins.deep_link ? deep_link_urls(handover.argv, m_context.deep_link.schemes)
                                  : std::vector<std::string>{};
  // The hook gets the full argument list first; the links found in it follow as an event.
  if (m_plugins.on_second_launch) m_plugins.on_second_launch(shared_from_this(), handover.argv, handover.cwd);
  if (!urls.empty()) deliver_deep_links(std::move(urls));
}

void GtkAppHandle::deliver_deep_links(std::vector<std::string> urls) {
  for (const auto& url : urls) base::log_line("[deep-link] opened with " + link_for_log(url));
  {
    std::lock_guard lock(m_mutex);
    // Stored before the event goes out, so a listener that asks for the current links sees the new
    // ones. The lock ends before emit, which takes it again.
    m_deep_links = urls;
  }
  emit("deep-link://new-url", Json(urls));
}

std::vector<std::string> GtkAppHandle::current_deep_links() const {
  std::lock_guard lock(m_mutex);
  return m_deep_links;
}

// Blocks until the exit, then takes the app down and returns the exit code, unless a restart
// replaces the process.
int GtkAppHandle::run_loop(RunEventHandler on_event, SetupHook setup) {
  m_on_event = std::move(on_event);
  m_loop = g_main_loop_new(nullptr, false);
  guint term = g_unix_signal_add(SIGTERM, on_unix_signal, this);
  guint interrupt = g_unix_signal_add(SIGINT, on_unix_signal, this);

  auto self = shared_from_this();
  // Queued rather than called directly: a quit requested before g_main_loop_run starts would be
  // lost, so a setup that fails or exits must do so inside the running loop.
  dispatch([self, setup = std::move(setup)](Run run) {
    if (run == Run::no) return;
    if (setup) {
      auto ok = setup(self);
      if (!ok) {
        base::log_line("[shell] setup failed: " + ok.error());
        return self->exit(1);
      }
    }
    base::log_line(describe_rendering(self->m_rendering));
    // Windows are looked up again by label because setup may have closed some, and none is shown
    // once setup has asked for the exit.
    for (const auto& label : std::exchange(self->m_show_after_setup, {}))
      if (auto window = self->window_by_label(label); window && !self->m_exiting) (void)window->show();
    // URLs the app was started with reach the listeners the setup hook registered.
    auto urls = self->current_deep_links();
    if (self->m_plugins.deep_link && !urls.empty()) self->deliver_deep_links(std::move(urls));
  });

  g_main_loop_run(m_loop);

  g_source_remove(term);
  g_source_remove(interrupt);
  close_dispatch();
  // Closing a window leads to on_window_destroyed, which locks the mutex and erases from
  // m_windows. The loop therefore walks a copy with the lock released.
  std::vector<std::shared_ptr<GtkShellWindow>> windows;
  {
    std::lock_guard lock(m_mutex);
    for (auto& [_, w] : m_windows) windows.push_back(w);
  }
  for (auto& w : windows) (void)w->close();
  // Let the windows' destruction finish; bounded, since WebKit may keep timers alive.
  for (int i = 0; i < 200 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, false);
  g_main_loop_unref(m_loop);
  m_loop = nullptr;
  // Released before the restart below, so the new program can take the lock.
  m_instance_lock.reset();

  // The web context owns WebKit's helper processes: end them and let GLib reap them here, on the
  // main thread and in order, whatever still holds the app. A restarted program would otherwise
  // inherit them as zombies, and a helper that finds the app gone mid-message aborts.
  g_object_unref(std::exchange(m_web_context, nullptr));
  // The iteration below blocks until something happens; this timer wakes it every 50 ms so that
  // the deadline is checked even when no helper exits.
  guint tick = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  auto deadline = g_get_monotonic_time() + G_USEC_PER_SEC;
  siginfo_t info{};
  // WNOWAIT only looks at a finished child and leaves its status for GLib to collect. The loop
  // ends early when waitid fails with ECHILD, meaning no children are left, and otherwise after
  // one second.
  while (g_get_monotonic_time() < deadline &&
         !(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD))
    g_main_context_iteration(nullptr, true);
  g_source_remove(tick);

  if (m_restart) {
    // The pointers refer to the strings in m_argv, and execv needs the closing null. It returns
    // only on failure, in which case the app ends with its normal exit code.
    std::vector<char*> args;
    for (auto& a : m_argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(m_exe_path.c_str(), args.data());
    base::log_line(std::string("[shell] restart failed: ") + std::strerror(errno));
  }
  return m_exit_code;
}

// The setup hook is moved out, so an app can be run once.
int GtkApp::run(RunEventHandler on_event) { return m_handle->run_loop(std::move(on_event), std::move(m_setup)); }

}  // namespace shell::gtk

namespace shell {
namespace {

// Counts the CPUs this process may use, not those installed: pinned to 2 of 16, it returns 2. A
// failed query counts as one.
unsigned cpus_to_run_on() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

}  // namespace

// Gathers the facts and leaves the decision to choose_rendering. GDK must have opened its display
// by now, or direct rendering is reported as absent.
RenderingChoice machine_rendering() {
  GraphicsFacts facts;
  facts.cpus = cpus_to_run_on();
  facts.render_node_drivers = read_render_node_drivers();
  facts.display_direct_rendering = gtk::display_renders_directly();
  read_rendering_environment(facts, [](const char* name) -> const char* { return std::getenv(name); });
  return choose_rendering(facts);
}

}  // namespace shell
