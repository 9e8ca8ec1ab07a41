// A small app built from the generated context, driven by the gui tests over its standard streams.
//   stdin:  "eval <js>" (runs in the hud page), "eval-in <label> <js>", "open <label>" (a window
//           loading <label>.html), "emit <event> <json>", "exit <code>", "restart",
//           "updater", "window <label>"
//   stdout: "report <json>" (the page called `report`), "event <name> <json>" (native listener),
//           "second-launch <argv json> <cwd>", "run-event exit_requested", "window <json>", "updater <json>"
// Commands for pages: report, echo (answers its args), fail (rejects args.message), hold (keeps the
// call unanswered), drop (releases held calls), unknown names are refused by the router.
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_config/context.hpp"
#include "shell/builder.hpp"

namespace {

std::mutex g_out_mutex;
void say(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::cout << line << std::endl;
}

// Handed-over arguments and links are whatever another program sent: never trust them to be UTF-8.
std::string dump_lossy(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::mutex g_held_mutex;
std::vector<shell::ResolverPtr> g_held;

bool handle(const shell::AppHandlePtr&, shell::Invoke call) {
  if (call.command == "report") {
    say("report " + call.args.dump());
    call.resolver->resolve(nullptr);
  } else if (call.command == "echo") {
    call.resolver->resolve(call.args);
  } else if (call.command == "fail") {
    call.resolver->reject(call.args.value("message", std::string("failed")));
  } else if (call.command == "hold") {
    std::lock_guard lock(g_held_mutex);
    g_held.push_back(call.resolver);
  } else if (call.command == "drop") {
    std::vector<shell::ResolverPtr> dropped;
    {
      std::lock_guard lock(g_held_mutex);
      dropped.swap(g_held);
    }
    call.resolver->resolve(static_cast<int>(dropped.size()));
  } else {
    return false;
  }
  return true;
}

void window_report(const shell::AppHandlePtr& app, const std::string& label) {
  auto w = app->get_window(label);
  if (!w) return say("window null");
  auto pos = w->outer_position();
  auto size = w->inner_size();
  nlohmann::json j{{"label", label},
                   {"x", pos ? pos->x : -1},
                   {"y", pos ? pos->y : -1},
                   {"width", size ? size->width : -1},
                   {"height", size ? size->height : -1},
                   {"content_protected", w->content_protected()}};
  say("window " + j.dump());
}

// Reads commands from stdin on its own thread; everything it does goes through the app handle.
void read_commands(shell::AppHandlePtr app) {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto space = line.find(' ');
    auto verb = line.substr(0, space);
    auto rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (verb == "eval") {
      if (auto hud = app->get_window("hud")) (void)hud->eval(rest);
    } else if (verb == "eval-in") {
      auto gap = rest.find(' ');
      if (auto w = app->get_window(rest.substr(0, gap))) (void)w->eval(rest.substr(gap + 1));
    } else if (verb == "open") {
      shell::WindowConfig config;
      config.label = rest;
      config.url = rest + ".html";
      config.width = 320;
      config.height = 240;
      auto made = app->create_window(config);
      say("open " + rest + " " + (made ? std::string("ok") : made.error()));
    } else if (verb == "emit") {
      auto gap = rest.find(' ');
      (void)app->emit(rest.substr(0, gap), nlohmann::json::parse(rest.substr(gap + 1)));
    } else if (verb == "exit") {
      app->exit(std::stoi(rest));
    } else if (verb == "restart") {
      app->restart();
    } else if (verb == "updater") {
      auto updater = app->try_state<shell::UpdaterConfig>();
      say("updater " + (updater ? nlohmann::json{{"endpoints", updater->endpoints}, {"pubkey", updater->pubkey}}.dump()
                                : std::string("null")));
    } else if (verb == "window") {
      window_report(app, rest);
    }
  }
}

}  // namespace

int main() {
  auto built = shell::Builder()
                   .plugin_single_instance(
                       [](const shell::AppHandlePtr&, std::vector<std::string> argv, std::string cwd) {
                         say("second-launch " + dump_lossy(nlohmann::json(argv)) + " " + cwd);
                       })
                   .plugin_opener(true)
                   .plugin_deep_link()
                   .plugin_updater()
                   .invoke_handler(handle)
                   .setup([](const shell::AppHandlePtr& app) -> base::Result<void> {
                     app->listen("page-to-native", [](const nlohmann::json& p) { say("event page-to-native " + p.dump()); });
                     app->listen("deep-link://new-url",
                                 [](const nlohmann::json& p) { say("event deep-link " + dump_lossy(p)); });
                     std::thread(read_commands, app).detach();
                     say("setup " + std::to_string(::getpid()));
                     return {};
                   })
                   .build(generated_app_context());
  if (!built) {
    std::cerr << "shell-demo: " << built.error() << "\n";
    return 101;
  }
  int code = (*built)->run([](const shell::AppHandlePtr&, shell::RunEvent event) {
    if (event.kind == shell::RunEventKind::exit_requested) say("run-event exit_requested");
  });
  say("exit " + std::to_string(code));
  std::fflush(stdout);
  // The stdin reader may still be blocked in getline: end without waiting for it.
  std::_Exit(code);
}
