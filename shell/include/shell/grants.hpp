#pragma once
// Which window may call which plug-in command. Plug-in commands are named "plugin:<plugin>|<command>";
// a command without a grant is refused for every window. Labels are matched as glob patterns
// ("*" any run, "?" one character) against the window label the native side knows.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/context.hpp"

namespace shell {

bool glob_match(std::string_view pattern, std::string_view text);
bool is_plugin_command(std::string_view command);

class GrantTable {
 public:
  GrantTable() = default;
  explicit GrantTable(const std::vector<Grant>& grants);
  bool allows(std::string_view command, std::string_view window_label) const;
  std::size_t size() const { return m_windows.size(); }

 private:
  std::unordered_map<std::string, std::vector<std::string>> m_windows;
};

}  // namespace shell
