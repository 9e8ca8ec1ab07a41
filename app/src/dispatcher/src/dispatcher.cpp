#include "dispatcher/dispatcher.hpp"

#include <exception>

#include "app_runtime/runtime.hpp"
#include "dispatcher/catalogue.hpp"

namespace dispatcher {
namespace {

// No exception leaves a handler: it becomes the call's error text.
Reply run_guarded(const Command& command, const shell::Invoke& invoke, std::weak_ptr<shell::AppHandle> app) {
  try {
    return command.handler(Call{command.name, invoke.args, invoke.window_label, std::move(app)});
  } catch (const std::exception& e) {
    return std::unexpected(std::string(command.name) + ": " + e.what());
  } catch (...) {
    return std::unexpected(std::string(command.name) + ": unexpected failure");
  }
}

}  // namespace

shell::InvokeHandler make_dispatcher() {
  return [](const shell::AppHandlePtr& app, shell::Invoke call) {
    const Command* command = match_command(call.command);
    if (!command) return false;
    if (command->runs == Runs::sync) {
      call.resolver->answer(run_guarded(*command, call, app));
      return true;
    }
    // The task holds the app weakly: a handler locks it only for what it does with it.
    auto task = [command, weak = std::weak_ptr(app), call = std::move(call)] {
      call.resolver->answer(run_guarded(*command, call, weak));
    };
    if (command->runs == Runs::long_wait) app_runtime::spawn_long(std::string(command->name), std::move(task));
    else app_runtime::spawn(std::string(command->name), std::move(task));
    return true;
  };
}

}  // namespace dispatcher
