#include "sonavox_lib/run.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app_config/context.hpp"
#include "auth/sign_in.hpp"
#include "boot_trace/boot_trace.hpp"
#include "dispatcher/dispatcher.hpp"
#include "shell/builder.hpp"
#include "sonavox_lib/callbacks.hpp"
#include "sonavox_lib/ipc_trace.hpp"
#include "sonavox_lib/setup.hpp"
#include "sonavox_lib/stack_thread.hpp"

namespace sonavox_lib {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(kFatalExit);
}

// The start-up every entry point shares: `adjust_context` changes the generated context before the
// app is built, `after_setup` runs on the main thread once setup is done.
int start(const std::function<void(shell::Context&)>& adjust_context,
          std::function<void(const shell::AppHandlePtr&)> after_setup) {
  // Before any output: stdout may become hud.log, and a line there should land when it is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A write to a child that died (the daemon's stdin, a socket the engine closed) must fail with
  // EPIPE and be reported, not end the app. Children get the default disposition back at spawn.
  std::signal(SIGPIPE, SIG_IGN);
  boot_trace::init();
  boot_trace::step("process", "start");

  shell::Builder builder;
  builder.plugin_single_instance(on_second_launch).plugin_opener(true).plugin_deep_link().plugin_updater();
  builder.manage(std::make_shared<auth::PkceState>());
  builder.invoke_handler(wrap_ipc_trace(dispatcher::make_dispatcher(), ipc_trace_enabled(std::getenv("OD_TRACE_IPC"))));
  builder.setup([services = default_setup_services(),
                 after_setup = std::move(after_setup)](const shell::AppHandlePtr& app) -> shell::Result<void> {
    setup_or_exit(app, services);
    if (after_setup) after_setup(app);
    return {};
  });

  auto make_context = [&] {
    auto c = generated_app_context();
    if (adjust_context) adjust_context(c);
    return c;
  };
  auto context = run_on_stack_thread<shell::Context>(make_context, kContextStackBytes, "app-context");
  if (!context) {
    if (context.error().kind == ThreadFailure::Kind::not_created)
      fatal("unable to create thread with 8MiB stack: " + context.error().message);
    fatal("the generated application context panicked during creation: " + context.error().message);
  }

  auto app = builder.build(std::move(*context));
  if (!app) fatal("error while building Velmora AI: " + app.error());
  return (*app)->run(on_run_event);
}

}  // namespace

void end_process(int code) {
  // Only the two output streams: flushing every stream would wait for the lock of one a thread is
  // blocked reading.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

int run() { return start(nullptr, nullptr); }

int run(std::function<void(const shell::AppHandlePtr&)> after_setup) { return start(nullptr, std::move(after_setup)); }

int run_with_context(std::function<void(shell::Context&)> adjust_context) { return start(adjust_context, nullptr); }

}  // namespace sonavox_lib
