// The floor for the app's cold start: a plain GTK window with one WebKit web view loading a small
// page, nothing else. It appends three lines to $HOME/baseline-trace.log, each with one unbuffered
// open/write/close (the way the app's boot trace writes "RETURNED"), and a fourth kind for a page
// that counts its frames:
//   "<ms since main>ms  shown"          window and web view made, load started, window shown: the
//                                       stage the app has reached when its setup returns
//   "<ms since main>ms  load-finished"  the page's first load finished
//   "<ms since main>ms  first-paint"    the page's first animation frame after its load, posted
//                                       by the page to native code (as the HUD reports its own)
//   "<ms since main>ms  frames N"       the running count of the page's animation frames, posted
//                                       by a page that counts them (the live bench's equalizer)
// then keeps running until SIGTERM or SIGINT.
//
//   baseline_webview [--page FILE] [--rendering app]
//     --page FILE      a page to load instead of the small built-in one (the benches' equalizer and
//                      WebSocket-echo floors)
//     --rendering app  paint where the app paints on this machine (the shell's own choice, printed
//                      on standard error), instead of WebKit's default: the like-for-like floor
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "shell/rendering.hpp"

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point g_start = Clock::now();

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>baseline</title>"
    "<style>body{font:14px sans-serif;color:#eee;background:#222}</style></head>"
    "<body><h1>Baseline</h1><p>A small page.</p><script>document.title='ready';"
    "addEventListener('load',()=>requestAnimationFrame(()=>"
    "webkit.messageHandlers.firstPaint.postMessage('')),{once:true})</script></body></html>";

void append_marker(const char* text) {
  const char* home = std::getenv("HOME");
  if (!home) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_start).count();
  std::string line = std::to_string(ms) + "ms  " + text + "\n";
  std::string path = std::string(home) + "/baseline-trace.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static bool reported = false;
  if (event != WEBKIT_LOAD_FINISHED || reported) return;
  reported = true;
  append_marker("load-finished");
}

void on_first_paint(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  static bool reported = false;
  if (reported) return;
  reported = true;
  append_marker("first-paint");
}

void on_frames(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  gchar* count = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  append_marker((std::string("frames ") + count).c_str());
  g_free(count);
}

gboolean on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* page_file = nullptr;
  bool app_rendering = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--page") page_file = argv[i + 1];
    if (std::string(argv[i]) == "--rendering") app_rendering = std::string(argv[i + 1]) == "app";
  }
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);

  if (app_rendering) {
    const auto choice = shell::machine_rendering();
    std::cerr << shell::describe_rendering(choice) << "\n";
    shell::apply_rendering(choice);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 736, 723);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::firstPaint", G_CALLBACK(on_first_paint), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "firstPaint");
  g_signal_connect(content, "script-message-received::frames", G_CALLBACK(on_frames), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "frames");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  if (page_file) {
    gchar* path = g_canonicalize_filename(page_file, nullptr);
    gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
    g_free(path);
    if (!uri) return 2;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  }
  gtk_widget_show_all(window);
  append_marker("shown");
  gtk_main();
  return 0;
}
