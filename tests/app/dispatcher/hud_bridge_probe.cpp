// The real shell (GTK + WebKitGTK) with the generated app context (the HUD page) and the command
// dispatcher as its invoke handler, driven by the gui test over its standard streams:
//   stdin:  "eval <js>" runs in the hud page
//   stdout: "ready" once setup ran; "report <json>" whenever the page calls `report`
// `report` is this probe's own side channel; every other name goes to the dispatcher.
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app_config/context.hpp"
#include "boot_trace/boot_trace.hpp"
#include "dispatcher/dispatcher.hpp"
#include "shell/builder.hpp"

namespace {

std::mutex g_out_mutex;
void say(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::cout << line << std::endl;
}

void read_commands(shell::AppHandlePtr app) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("eval "))
      if (auto hud = app->get_window("hud")) (void)hud->eval(line.substr(5));
  }
  app->exit(0);
}

}  // namespace

int main() {
  boot_trace::init();
  auto dispatch = dispatcher::make_dispatcher();
  auto built = shell::Builder()
                   .invoke_handler([dispatch](const shell::AppHandlePtr& app, shell::Invoke call) {
                     if (call.command != "report") return dispatch(app, std::move(call));
                     say("report " + call.args.dump());
                     call.resolver->resolve(nullptr);
                     return true;
                   })
                   .setup([](const shell::AppHandlePtr& app) -> base::Result<void> {
                     std::thread(read_commands, app).detach();
                     say("ready");
                     return {};
                   })
                   .build(generated_app_context());
  if (!built) {
    std::cerr << "hud_bridge_probe: " << built.error() << "\n";
    return 101;
  }
  int code = (*built)->run([](const shell::AppHandlePtr&, shell::RunEvent) {});
  std::fflush(stdout);
  // The stdin reader may still be blocked in getline: end without waiting for it.
  std::_Exit(code);
}
