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

constexpr int kFatalExit = 101;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(kFatalExit);
}

}  // namespace

int run() {
  // Before any output: stdout may become hud.log, and a line there should land when it is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A write to a child that died (the daemon's stdin, a socket the engine closed) must fail with
  // EPIPE and be reported, not end the app. Children get the default disposition back at spawn.
  std::signal(SIGPIPE, SIG_IGN);
  boot_trace::init();
  boot_trace::step("process", "start");

  shell::Builder builder;
  builder.plugin_single_instance(sonavox_lib::on_second_launch)
      .plugin_opener(true)
      .plugin_deep_link()
      .plugin_updater();
  builder.manage(std::make_shared<auth::PkceState>());
  builder.invoke_handler(sonavox_lib::wrap_ipc_trace(dispatcher::make_dispatcher(), sonavox_lib::ipc_trace_enabled(std::getenv("OD_TRACE_IPC"))));
  builder.setup([services = sonavox_lib::default_setup_services()](const shell::AppHandlePtr& app) -> shell::Result<void> {
    if (auto ready = sonavox_lib::setup(app, services); !ready) {
      // Start-up cannot go on. Exiting through the event loop lets the run-event handler stop any
      // child process that setup had already started.
      std::fprintf(stderr, "%s\n", ready.error().c_str());
      app->exit(kFatalExit);
    }
    return {};
  });

  auto context = sonavox_lib::run_on_stack_thread<shell::Context>(generated_app_context, sonavox_lib::kContextStackBytes,
                                                            "app-context");
  if (!context) {
    if (context.error().kind == sonavox_lib::ThreadFailure::Kind::not_created)
      fatal("unable to create thread with 8MiB stack: " + context.error().message);
    fatal("the generated application context panicked during creation: " + context.error().message);
  }

  auto app = builder.build(std::move(*context));
  if (!app) fatal("error while building Velmora AI: " + app.error());
  return (*app)->run(sonavox_lib::on_run_event);
}

}  // namespace sonavox_lib
