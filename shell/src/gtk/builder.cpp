#include "shell/builder.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include "base/log_line.hpp"
#include "gtk_app.hpp"
#include "main_thread.hpp"
#include "shell/single_instance.hpp"

namespace shell {

struct Builder::Impl {
  gtk::PluginSettings plugins;
  InvokeHandler handler;
  SetupHook setup;
};

Builder::Builder() : m_impl(std::make_unique<Impl>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::plugin_single_instance(SecondLaunchHandler on_second_launch) {
  m_impl->plugins.single_instance = true;
  m_impl->plugins.on_second_launch = std::move(on_second_launch);
  return *this;
}
Builder& Builder::plugin_opener(bool open_links_externally) {
  m_impl->plugins.opener = true;
  m_impl->plugins.open_links_externally = open_links_externally;
  return *this;
}
Builder& Builder::plugin_deep_link() {
  m_impl->plugins.deep_link = true;
  return *this;
}
Builder& Builder::plugin_updater() {
  m_impl->plugins.updater = true;
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  m_impl->handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  m_impl->setup = std::move(hook);
  return *this;
}

namespace {

// The app owns the web context and, through its windows, the pages: GTK and WebKit abort when
// those are finalised off the main thread. A last reference dropped elsewhere (a worker finishing
// after the user quit) hands the deletion to the main loop; once the loop is gone the app is kept
// for the rest of the process instead.
void release_on_main_thread(gtk::GtkAppHandle* handle) {
  if (gtk::on_main_thread()) {
    delete handle;
    return;
  }
  // Dropped tasks are also answered on the main thread (close_dispatch), so either way it is there.
  (void)gtk::dispatch([handle](gtk::Run) { delete handle; });
}

std::string current_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

Result<std::unique_ptr<App>> Builder::build(Context context) {
  auto argv = gtk::process_argv();
  std::optional<InstanceLock> lock;
  if (m_impl->plugins.single_instance) {
    // Before any window exists: a second launch hands over and ends without touching the display.
    auto acquired = acquire_single_instance(single_instance_dir(), context.identity.identifier,
                                            Handover{argv, current_folder()}, std::chrono::seconds(5));
    if (!acquired && acquired.error().kind == GuardError::Kind::not_handed_over) {
      // Running beside a live instance would share its data folder and keychain with it.
      return std::unexpected(acquired.error().text);
    } else if (!acquired) {
      base::log_line("[single-instance] " + acquired.error().text + "; running without the guard");
    } else if (std::holds_alternative<HandedOver>(*acquired)) {
      std::exit(0);
    } else {
      lock.emplace(std::move(std::get<InstanceLock>(*acquired)));
    }
  }

  gtk::mark_main_thread();
  // A fixed window class (WM_CLASS "Sonavox", "Sonavox"), whatever name the program was started
  // under: compositor rules that hide the HUD from screen sharing match on it.
  g_set_prgname(context.identity.main_binary.c_str());
  gdk_set_program_class(context.identity.main_binary.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  gtk::open_dispatch();

  bool handle_updater = m_impl->plugins.updater;
  auto updater = context.updater;
  updater.current_version = context.identity.version;
  auto handle = std::shared_ptr<gtk::GtkAppHandle>(new gtk::GtkAppHandle(std::move(context), std::move(m_impl->plugins),
                                                                         std::move(m_impl->handler), std::move(argv)),
                                                   release_on_main_thread);
  // The update flow reads the updater's endpoints, key and the running version as managed state; no
  // page command exists.
  if (handle_updater) handle->manage(std::make_shared<UpdaterConfig>(std::move(updater)));
  for (auto& add : m_pending_state) add(*handle);
  m_pending_state.clear();
  if (lock) handle->set_instance_lock(std::move(*lock));
  if (auto started = handle->start(); !started) {
    gtk::close_dispatch();
    return std::unexpected(started.error());
  }
  return std::unique_ptr<App>(std::make_unique<gtk::GtkApp>(std::move(handle), std::move(m_impl->setup)));
}

}  // namespace shell
