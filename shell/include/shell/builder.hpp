#pragma once
// Builds and runs the app: plug-ins, managed state, the invoke handler and the setup hook, then the
// GTK main loop. Only the entry of Sonavox uses this header.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/invoke.hpp"

namespace shell {

using SecondLaunchHandler =
    std::function<void(const AppHandlePtr& app, std::vector<std::string> argv, std::string cwd)>;
using SetupHook = std::function<Result<void>(const AppHandlePtr& app)>;
using RunEventHandler = std::function<void(const AppHandlePtr& app, RunEvent event)>;

class App;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  // Plug-ins, registered in call order.
  Builder& plugin_single_instance(SecondLaunchHandler on_second_launch);
  Builder& plugin_opener(bool open_links_externally);
  Builder& plugin_deep_link();
  // Registers the context's UpdaterConfig (endpoints, public key, version) as managed state for the
  // update flow: app->try_state<UpdaterConfig>() is nullptr when the updater was not registered. No
  // page command reaches it.
  Builder& plugin_updater();

  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    m_pending_state.push_back([value](AppHandle& app) { app.manage<T>(value); });
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);

  // Creates the configured windows; an error text when the shell cannot start (no display, ...).
  Result<std::unique_ptr<App>> build(Context context);

 private:
  friend class App;
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  std::vector<std::function<void(AppHandle&)>> m_pending_state;
};

class App {
 public:
  virtual ~App() = default;
  virtual AppHandlePtr handle() = 0;
  // Runs the event loop; returns the exit code when the app ends.
  virtual int run(RunEventHandler on_event) = 0;
};

}  // namespace shell
