#pragma once
// The running GTK app: the AppHandle the app codes against, plus what the windows and plug-ins need
// of it (web context, routing, page events). Built by Builder::build, run by GtkApp::run.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>

#include "gtk_window.hpp"
#include "shell/builder.hpp"
#include "shell/rendering.hpp"
#include "shell/router.hpp"
#include "shell/single_instance.hpp"

namespace shell::gtk {

struct PluginSettings {
  bool single_instance = false;
  SecondLaunchHandler on_second_launch;
  bool opener = false;
  bool open_links_externally = false;
  bool deep_link = false;
  bool updater = false;
};

class GtkAppHandle final : public AppHandle, public std::enable_shared_from_this<GtkAppHandle> {
 public:
  GtkAppHandle(Context context, PluginSettings plugins, InvokeHandler handler, std::vector<std::string> argv);
  ~GtkAppHandle() override;

  Result<void> emit(std::string_view event, const Json& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  ListenerId listen(std::string event, std::function<void(const Json& payload)> handler) override;
  void unlisten(ListenerId) override;

  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  Result<std::shared_ptr<Window>> create_window(WindowConfig config) override;

  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> app_local_data_dir() override;
  Result<std::filesystem::path> app_log_dir() override;
  Result<std::filesystem::path> resource_dir() override;

  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;
  Result<PhysicalPosition> cursor_position() override;
  Result<void> set_activation_policy(ActivationPolicy) override;
  ActivationPolicy activation_policy() const override { return m_activation_policy.load(); }

  Result<void> run_on_main_thread(std::function<void()> work) override;
  void exit(int code) override;
  void restart() override;

  // Main thread: creates the web context and the configured windows.
  Result<void> start();
  // Main thread: the loop this app runs in, the run-event handler, and the end of the loop.
  int run_loop(RunEventHandler on_event, SetupHook setup);

  // For windows and the bridge (main thread).
  WebKitWebContext* web_context() const { return m_web_context; }
  const PluginSettings& plugins() const { return m_plugins; }
  const std::string& bridge_token() const { return m_bridge_token; }
  const RenderingChoice& rendering() const { return m_rendering; }
  void on_invoke(const std::string& window_label, WebKitWebView* view, JSCValue* message,
                 WebKitScriptMessageReply* reply);
  void on_open_link(WebKitWebView* view, JSCValue* message);
  void on_window_destroyed(const std::string& label);
  void serve(WebKitURISchemeRequest* request);

  void set_instance_lock(InstanceLock lock);
  std::vector<std::string> current_deep_links() const;
  Result<void> open_url(std::string_view url) override;

 private:
  void register_plugin_commands();
  void request_exit(int code);
  void deliver_to_pages(std::optional<std::string> target, std::string_view event, const Json& payload);
  void on_second_launch(Handover handover);
  void deliver_deep_links(std::vector<std::string> urls);
  std::shared_ptr<GtkShellWindow> window_by_label(std::string_view label);
  // Main thread: a view of an open window, whose web process the next window's page shares.
  WebKitWebView* process_peer();
  bool is_our_page(WebKitWebView* view) const;

  Context m_context;
  PluginSettings m_plugins;
  Router m_router;
  std::vector<std::string> m_argv;
  std::string m_bridge_token;
  std::filesystem::path m_exe_path;

  WebKitWebContext* m_web_context = nullptr;
  // Decided once, before the first web view; logged once setup has sent the log where it goes.
  RenderingChoice m_rendering{Painting::webkit, "not decided"};
  GMainLoop* m_loop = nullptr;
  RunEventHandler m_on_event;
  std::atomic<ActivationPolicy> m_activation_policy{ActivationPolicy::regular};
  // Configured windows that are shown once the setup hook returned, so that what setup sets on
  // them (size, panel hints) is in place at their first map.
  std::vector<std::string> m_show_after_setup;
  std::atomic<bool> m_exiting{false};
  std::atomic<bool> m_restart{false};
  int m_exit_code = 0;

  mutable std::mutex m_mutex;
  std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> m_windows;
  std::map<ListenerId, std::pair<std::string, std::function<void(const Json&)>>> m_listeners;
  ListenerId m_next_listener = 0;
  std::vector<std::string> m_deep_links;

  std::optional<InstanceLock> m_instance_lock;
};

class GtkApp final : public App {
 public:
  explicit GtkApp(std::shared_ptr<GtkAppHandle> handle, SetupHook setup)
      : m_handle(std::move(handle)), m_setup(std::move(setup)) {}
  AppHandlePtr handle() override { return m_handle; }
  int run(RunEventHandler on_event) override;

 private:
  std::shared_ptr<GtkAppHandle> m_handle;
  SetupHook m_setup;
};

// Reads this process's argument list.
std::vector<std::string> process_argv();

}  // namespace shell::gtk
