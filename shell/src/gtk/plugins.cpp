// The plug-in commands a page may call (each only where the grant table allows it): events, window
// control, the URL opener, deep links and the app's identity. Every one runs on the main thread,
// where the bridge delivers calls.
#include <gtk/gtk.h>

#include "gtk_app.hpp"
#include "main_thread.hpp"

namespace shell::gtk {
namespace {

// answer() picks one of these overloads by the type inside the Result, so a command that returns a
// new type needs an overload here first.
Json to_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
Json to_json(PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }
Json to_json(const Monitor& m) {
  return {{"name", m.name}, {"position", to_json(m.position)}, {"size", to_json(m.size)}, {"scaleFactor", m.scale_factor}};
}
// No monitor is a successful answer of null, not a rejection.
Json to_json(const std::optional<Monitor>& m) { return m ? to_json(*m) : Json(nullptr); }
// Starting from an array keeps an empty list as [] for the page instead of null.
Json to_json(const std::vector<Monitor>& ms) {
  Json out = Json::array();
  for (const auto& m : ms) out.push_back(to_json(m));
  return out;
}
Json to_json(bool b) { return b; }
Json to_json(double d) { return d; }

// Settles the call once: an error rejects with its text, a value resolves as JSON, and a void
// success resolves with null. The `if constexpr` is needed because a Result<void> has no value to
// convert.
template <class T> void answer(Invoke& call, const Result<T>& result) {
  if (!result) return call.resolver->reject(result.error());
  if constexpr (std::is_void_v<T>) call.resolver->resolve(nullptr);
  else call.resolver->resolve(to_json(*result));
}

// A missing key and a value of another type both come back as an empty string, so callers test for
// empty rather than catching an error.
std::string string_arg(const Invoke& call, const char* key) {
  auto it = call.args.find(key);
  return it != call.args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Handlers hold a raw `this`, so the handle must outlive every call that can still reach them.
void GtkAppHandle::register_plugin_commands() {
  using Command = Router::PluginCommand;
  auto& r = m_router;
  // Window commands act on the calling window, found by the label the native side knows.
  auto on_window = [this](auto act) -> Command {
    return [this, act](const AppHandlePtr&, Invoke& call) {
      // The lookup happens on each call, not at registration, so one handler serves windows opened
      // later and rejects once the label no longer resolves.
      auto window = window_by_label(call.window_label);
      if (!window) return call.resolver->reject("window '" + call.window_label + "' is closed");
      act(*window, call);
    };
  };

  r.add_plugin_command("plugin:event|listen", [this](const AppHandlePtr&, Invoke& call) {
    auto event = string_arg(call, "event");
    auto window = window_by_label(call.window_label);
    if (event.empty()) return call.resolver->reject("listen: missing event name");
    if (!window) return call.resolver->reject("window '" + call.window_label + "' is closed");
    window->page_listen(event);
    // The page's own `handler` value is echoed as the result, or null if it sent none. The native
    // side records just the event name.
    call.resolver->resolve(call.args.value("handler", Json(nullptr)));
  });
  r.add_plugin_command("plugin:event|unlisten", [this](const AppHandlePtr&, Invoke& call) {
    // A window that is already gone has nothing left to unregister, so this still resolves.
    if (auto window = window_by_label(call.window_label)) window->page_unlisten(string_arg(call, "event"));
    call.resolver->resolve(nullptr);
  });
  r.add_plugin_command("plugin:event|emit", [this](const AppHandlePtr&, Invoke& call) {
    auto event = string_arg(call, "event");
    if (event.empty()) return call.resolver->reject("emit: missing event name");
    // An absent payload is emitted as null; the event name is the one argument that must be
    // present.
    answer(call, emit(event, call.args.value("payload", Json(nullptr))));
  });
  r.add_plugin_command("plugin:event|emit_to", [this](const AppHandlePtr&, Invoke& call) {
    auto event = string_arg(call, "event");
    if (event.empty()) return call.resolver->reject("emit_to: missing event name");
    answer(call, emit_to(string_arg(call, "target"), event, call.args.value("payload", Json(nullptr))));
  });

  // These run on the main thread, so methods that go through call() run inline and the reply is
  // settled before the handler returns. It is also what permits the shell-internal methods below,
  // such as inner_position() and start_dragging().
  r.add_plugin_command("plugin:window|hide", on_window([](GtkShellWindow& w, Invoke& c) { answer(c, w.hide()); }));
  r.add_plugin_command("plugin:window|show", on_window([](GtkShellWindow& w, Invoke& c) { answer(c, w.show()); }));
  r.add_plugin_command("plugin:window|close", on_window([](GtkShellWindow& w, Invoke& c) { answer(c, w.close()); }));
  r.add_plugin_command("plugin:window|outer_position",
                       on_window([](GtkShellWindow& w, Invoke& c) { answer(c, w.outer_position()); }));
  r.add_plugin_command("plugin:window|inner_position",
                       on_window([](GtkShellWindow& w, Invoke& c) { answer(c, w.inner_position()); }));
  r.add_plugin_command("plugin:window|outer_size",
                       on_window([](GtkShellWindow& w, Invoke& c) { answer(c, w.outer_size()); }));
  r.add_plugin_command("plugin:window|inner_size",
                       on_window([](GtkShellWindow& w, Invoke& c) { answer(c, w.inner_size()); }));
  r.add_plugin_command("plugin:window|scale_factor",
                       on_window([](GtkShellWindow& w, Invoke& c) { answer(c, w.scale_factor()); }));
  r.add_plugin_command("plugin:window|current_monitor",
                       on_window([](GtkShellWindow& w, Invoke& c) { answer(c, w.current_monitor()); }));
  r.add_plugin_command("plugin:window|is_visible",
                       on_window([](GtkShellWindow& w, Invoke& c) { answer(c, w.is_visible()); }));
  r.add_plugin_command("plugin:window|is_focused",
                       on_window([](GtkShellWindow& w, Invoke& c) { answer(c, w.is_focused()); }));
  // title() returns a plain string rather than a Result, so it has no error to pass through
  // answer().
  r.add_plugin_command("plugin:window|title",
                       on_window([](GtkShellWindow& w, Invoke& c) { c.resolver->resolve(w.title()); }));
  r.add_plugin_command("plugin:window|start_dragging",
                       on_window([](GtkShellWindow& w, Invoke& c) { answer(c, w.start_dragging()); }));
  r.add_plugin_command("plugin:window|start_resize_dragging", on_window([](GtkShellWindow& w, Invoke& c) {
                         // Pages whose window interface lacks a resize drag send the direction under `value`.
                         auto direction = string_arg(c, "direction");
                         // When both keys are present `direction` wins; with neither,
                         // start_resize_dragging() receives an empty string.
                         answer(c, w.start_resize_dragging(direction.empty() ? string_arg(c, "value") : direction));
                       }));
  // Takes logical pixels, while outer_position reports physical ones: at scale factor 2, a
  // physical x of 200 is a logical 100. A missing coordinate counts as 0, so sending just x = 40
  // asks for (40, 0).
  r.add_plugin_command("plugin:window|set_position", on_window([](GtkShellWindow& w, Invoke& c) {
    answer(c, w.set_position({c.args.value("x", 0.0), c.args.value("y", 0.0)}));
  }));
  r.add_plugin_command("plugin:window|set_size", on_window([](GtkShellWindow& w, Invoke& c) {
    answer(c, w.set_size({c.args.value("width", 0.0), c.args.value("height", 0.0)}));
  }));
  // State queries answered from GTK's own view of the window.
  auto state = [](GtkWindow* w) {
    // A widget has no GdkWindow until it is realized. With no flags to read, the always-on-top,
    // fullscreen and minimized queries then answer false.
    auto* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  };
  // Queries that need just the GtkWindow and give a bool share this table, so the loop below
  // handles the null check and the reply for all of them. std::function lets plain lambdas and
  // those capturing `state` sit in one array.
  const std::pair<const char*, std::function<bool(GtkWindow*)>> queries[] = {
      {"plugin:window|is_decorated", [](GtkWindow* w) { return bool(gtk_window_get_decorated(w)); }},
      {"plugin:window|is_resizable", [](GtkWindow* w) { return user_resizable(w); }},
      {"plugin:window|is_closable", [](GtkWindow* w) { return bool(gtk_window_get_deletable(w)); }},
      {"plugin:window|is_maximized", [](GtkWindow* w) { return bool(gtk_window_is_maximized(w)); }},
      {"plugin:window|is_enabled", [](GtkWindow* w) { return bool(gtk_widget_get_sensitive(GTK_WIDGET(w))); }},
      {"plugin:window|is_always_on_top", [state](GtkWindow* w) { return bool(state(w) & GDK_WINDOW_STATE_ABOVE); }},
      {"plugin:window|is_fullscreen", [state](GtkWindow* w) { return bool(state(w) & GDK_WINDOW_STATE_FULLSCREEN); }},
      {"plugin:window|is_minimized", [state](GtkWindow* w) { return bool(state(w) & GDK_WINDOW_STATE_ICONIFIED); }},
      {"plugin:window|is_maximizable", [](GtkWindow* w) { return user_resizable(w); }},
      {"plugin:window|is_minimizable", [](GtkWindow*) { return true; }},
  };
  // The table is local to this function, so each handler captures its own copy of `query`.
  for (const auto& [name, query] : queries)
    r.add_plugin_command(name, on_window([query](GtkShellWindow& w, Invoke& c) {
      // on_window() proves only that the label was found; gtk_window() is null once the window
      // object has no widget. The message matches on_window()'s, so the page sees one error for
      // both cases.
      if (auto* gtk = w.gtk_window()) c.resolver->resolve(query(gtk));
      else c.resolver->reject("window '" + c.window_label + "' is closed");
    }));
  r.add_plugin_command("plugin:window|toggle_maximize", on_window([](GtkShellWindow& w, Invoke& c) {
    auto* gtk = w.gtk_window();
    if (!gtk) return c.resolver->reject("window '" + c.window_label + "' is closed");
    // Both calls are requests to the window manager. The reply means the request was made, and
    // is_maximized may report the old state for a moment.
    gtk_window_is_maximized(gtk) ? gtk_window_unmaximize(gtk) : gtk_window_maximize(gtk);
    c.resolver->resolve(nullptr);
  }));

  // Monitor and cursor queries belong to the app handle, so they skip on_window() and do not
  // depend on the calling window still being found.
  r.add_plugin_command("plugin:window|primary_monitor",
                       [this](const AppHandlePtr&, Invoke& c) { answer(c, primary_monitor()); });
  r.add_plugin_command("plugin:window|available_monitors",
                       [this](const AppHandlePtr&, Invoke& c) { answer(c, available_monitors()); });
  r.add_plugin_command("plugin:window|monitor_from_point", [this](const AppHandlePtr&, Invoke& c) {
    answer(c, monitor_from_point(c.args.value("x", 0.0), c.args.value("y", 0.0)));
  });
  r.add_plugin_command("plugin:window|cursor_position", [this](const AppHandlePtr&, Invoke& c) {
    answer(c, cursor_position());
  });
  r.add_plugin_command("plugin:window|get_all_windows", [this](const AppHandlePtr&, Invoke& c) {
    Json labels = Json::array();
    // Pages get labels only, in the order windows() returns them.
    for (auto& w : windows()) labels.push_back(w->label());
    c.resolver->resolve(labels);
  });

  // The identity commands read the context directly and cannot fail, so they resolve without
  // answer().
  r.add_plugin_command("plugin:app|name", [this](const AppHandlePtr&, Invoke& c) {
    c.resolver->resolve(m_context.identity.product_name);
  });
  r.add_plugin_command("plugin:app|version", [this](const AppHandlePtr&, Invoke& c) {
    c.resolver->resolve(m_context.identity.version);
  });
  r.add_plugin_command("plugin:app|identifier", [this](const AppHandlePtr&, Invoke& c) {
    c.resolver->resolve(m_context.identity.identifier);
  });

  // The flag is read once, here: with the opener off the command is never added to the router, and
  // changing the flag later has no effect.
  if (m_plugins.opener)
    r.add_plugin_command("plugin:opener|open_url", [this](const AppHandlePtr&, Invoke& c) {
      answer(c, open_url(string_arg(c, "url")));
    });
  if (m_plugins.deep_link)
    r.add_plugin_command("plugin:deep-link|get_current", [this](const AppHandlePtr&, Invoke& c) {
      auto urls = current_deep_links();
      // No links gives null rather than an empty array; a single link still arrives as an array of
      // one.
      c.resolver->resolve(urls.empty() ? Json(nullptr) : Json(urls));
    });
}

}  // namespace shell::gtk
