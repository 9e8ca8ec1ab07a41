#include "sonavox_lib/ipc_trace.hpp"

#include <string_view>

#include "boot_trace/boot_trace.hpp"

namespace sonavox_lib {

bool ipc_trace_enabled(const char* value) { return value && std::string_view(value) == "1"; }

shell::InvokeHandler wrap_ipc_trace(shell::InvokeHandler inner, bool trace) {
  if (!trace) return inner;
  return [inner = std::move(inner)](const shell::AppHandlePtr& app, shell::Invoke call) {
    boot_trace::step("ipc", "HANDLER got " + call.command);
    // For async commands this is written once the work is handed to the runtime, not when it ends.
    bool recognised = inner(app, std::move(call));
    boot_trace::step("ipc", recognised ? "HANDLER returned true" : "HANDLER returned false");
    return recognised;
  };
}

}  // namespace sonavox_lib
