// Sonavox's own setup, pages and commands on the real shell, without the child processes and the
// account loops, driven by the window gui tests over its standard streams:
//   stdin:  "eval <label> <js>" runs in that window's page; "restore" does what a reopen or a
//           second launch does (shows the HUD and its companions, removes the desktop link)
//   stdout: "ready" once setup returned; "report <json>" whenever a page calls `report`
// `report` is this probe's own side channel; every other name goes to the dispatcher.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app_config/context.hpp"
#include "boot_trace/boot_trace.hpp"
#include "dispatcher/dispatcher.hpp"
#include "hud_windows/companions.hpp"
#include "hud_windows/desktop_restore.hpp"
#include "shell/builder.hpp"
#include "sidecar/sidecar.hpp"
#include "sidecar_zarn/sidecar_zarn.hpp"
#include "sonavox_lib/setup.hpp"

namespace {

std::mutex g_out_mutex;
void say(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::cout << line << std::endl;
}

void read_commands(std::weak_ptr<shell::AppHandle> weak) {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto app = weak.lock();
    if (!app) break;
    if (line.starts_with("eval ")) {
      auto rest = line.substr(5);
      auto gap = rest.find(' ');
      if (auto w = app->get_window(rest.substr(0, gap))) (void)w->eval(rest.substr(gap + 1));
    } else if (line == "restore") {
      (void)app->run_on_main_thread([weak] {
        if (auto strong = weak.lock()) {
          hud_windows::show_hud_and_companions(strong);
          desktop_restore::set_desktop_restore_impl(strong, false);
        }
      });
    }
  }
  if (auto app = weak.lock()) app->exit(0);
}

sonavox_lib::SetupServices services_without_children() {
  auto s = sonavox_lib::default_setup_services();
  s.log_sink = [](const shell::AppHandlePtr&) {};
  s.start_update_task = [](shell::AppHandlePtr) {};
  s.start_daemon_supervisor = [](const shell::AppHandlePtr&) { return std::make_shared<sidecar::SidecarHandle>(); };
  s.spawn_engine_supervisor = [](const shell::AppHandlePtr&, std::optional<std::filesystem::path>) {
    return std::make_shared<sidecar_zarn::ZarnSidecarHandle>();
  };
  s.start_refresh_loop = [](shell::AppHandlePtr) {};
  s.start_kb_sync_loop = [](shell::AppHandlePtr) {};
  s.device_id_watchdog = [] {};
  return s;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  boot_trace::init();
  auto dispatch = dispatcher::make_dispatcher();
  auto built = shell::Builder()
                   .invoke_handler([dispatch](const shell::AppHandlePtr& app, shell::Invoke call) {
                     if (call.command != "report") return dispatch(app, std::move(call));
                     say("report " + call.args.dump());
                     call.resolver->resolve(nullptr);
                     return true;
                   })
                   .setup([services = services_without_children()](const shell::AppHandlePtr& app) -> shell::Result<void> {
                     if (auto ready = sonavox_lib::setup(app, services); !ready) return ready;
                     std::thread(read_commands, std::weak_ptr<shell::AppHandle>(app)).detach();
                     say("ready");
                     return {};
                   })
                   .build(generated_app_context());
  if (!built) {
    std::cerr << "windows_probe: " << built.error() << "\n";
    return 101;
  }
  int code = (*built)->run([](const shell::AppHandlePtr&, shell::RunEvent) {});
  std::fflush(stdout);
  // The stdin reader may still be blocked in getline: end without waiting for it.
  std::_Exit(code);
}
