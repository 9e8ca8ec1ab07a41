#include "entry/run.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app_config/context.hpp"
#include "boot_trace/boot_trace.hpp"
#include "entry/entry.hpp"
#include "services/account.hpp"
#include "shell/builder.hpp"

#ifdef SONAVOX_HAVE_DISPATCHER
#include "dispatcher/dispatcher.hpp"
#endif

namespace sonavox_lib {
namespace {

constexpr int kFatalExit = 101;

shell::InvokeHandler command_dispatcher() {
#ifdef SONAVOX_HAVE_DISPATCHER
  return dispatcher::make_dispatcher();
#else
  return [](const shell::AppHandlePtr&, shell::Invoke) { return false; };
#endif
}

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
  builder.plugin_single_instance(entry::on_second_launch)
      .plugin_opener(true)
      .plugin_deep_link()
      .plugin_updater();
  builder.manage(std::make_shared<auth::PkceState>());
  builder.invoke_handler(entry::wrap_ipc_trace(command_dispatcher(), entry::ipc_trace_enabled(std::getenv("OD_TRACE_IPC"))));
  builder.setup([services = entry::default_setup_services()](const shell::AppHandlePtr& app) -> base::Result<void> {
    if (auto ready = entry::setup(app, services); !ready) {
      // Start-up cannot go on. Exiting through the event loop lets the run-event handler stop any
      // child process that setup had already started.
      std::fprintf(stderr, "%s\n", ready.error().c_str());
      app->exit(kFatalExit);
    }
    return {};
  });

  auto context = entry::run_on_stack_thread<shell::Context>(generated_app_context, entry::kContextStackBytes,
                                                            "app-context");
  if (!context) {
    if (context.error().kind == entry::ThreadFailure::Kind::not_created)
      fatal("unable to create thread with 8MiB stack: " + context.error().message);
    fatal("the generated application context panicked during creation: " + context.error().message);
  }

  auto app = builder.build(std::move(*context));
  if (!app) fatal("error while building Velmora AI: " + app.error());
  return (*app)->run(entry::on_run_event);
}

}  // namespace sonavox_lib
