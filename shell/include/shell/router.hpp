#pragma once
// The bridge's routing, without a window: one call (name, JSON args, native window label) is
// checked against the grants, handed to a plug-in command or to the app's invoke handler, and gets
// exactly one reply. Unknown names and refused calls are answered with an error text; a handler
// that throws is answered with the exception's text.

#include <functional>
#include <map>
#include <string>

#include "shell/grants.hpp"
#include "shell/invoke.hpp"

namespace shell {

class Router {
 public:
  using PluginCommand = std::function<void(const AppHandlePtr& app, Invoke& call)>;

  Router(GrantTable grants, InvokeHandler app_handler);
  // Later registrations of the same name replace earlier ones.
  void add_plugin_command(std::string name, PluginCommand command);
  void route(const AppHandlePtr& app, Invoke call) const;

 private:
  GrantTable m_grants;
  InvokeHandler m_app_handler;
  std::map<std::string, PluginCommand, std::less<>> m_plugin_commands;
};

}  // namespace shell
