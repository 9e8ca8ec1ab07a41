/*
 * Sends each call from a page either to a registered plugin command or to the app's handler, and
 * turns refusals, unknown names and exceptions into a rejection through the call's resolver.
 */
#include "shell/router.hpp"

#include <exception>

namespace shell {

Router::Router(GrantTable grants, InvokeHandler app_handler)
    : m_grants(std::move(grants)), m_app_handler(std::move(app_handler)) {}

void Router::add_plugin_command(std::string name, PluginCommand command) {
  m_plugin_commands.insert_or_assign(std::move(name), std::move(command));
}

void Router::route(const AppHandlePtr& app, Invoke call) const {
  // Kept so that a refused, unknown or throwing call is still answered after the handler took it.
  ResolverPtr resolver = call.resolver;
  try {
    if (is_plugin_command(call.command)) {
      // The grant is checked before the lookup, so a window without it gets the same refusal
      // whether or not the command is registered.
      if (!m_grants.allows(call.command, call.window_label))
        return resolver->reject(call.command + " not allowed on window '" + call.window_label + "'");
      auto it = m_plugin_commands.find(call.command);
      if (it == m_plugin_commands.end())
        return resolver->reject(call.command + " is not supported by this shell");
      return it->second(app, call);
    }
    // Copied because the call is moved into the handler, and the rejection still needs the name.
    auto name = call.command;
    if (!m_app_handler || !m_app_handler(app, std::move(call))) resolver->reject("unknown command: " + name);
  } catch (const std::exception& e) {
    resolver->reject(e.what());
  } catch (...) {
    resolver->reject("command failed with an unknown error");
  }
}

}  // namespace shell
