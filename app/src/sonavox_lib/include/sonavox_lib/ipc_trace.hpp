#pragma once
// The IPC trace wrapper around the command dispatcher (OD_TRACE_IPC).

#include "shell/invoke.hpp"

namespace sonavox_lib {

// True only for exactly "1" (null, "", "0", "true", "1 " all leave the trace off).
bool ipc_trace_enabled(const char* value);

// With the trace on, every call records "ipc"/"HANDLER got <name>" before the inner handler and
// "ipc"/"HANDLER returned true|false" after it; with it off the call goes straight through.
shell::InvokeHandler wrap_ipc_trace(shell::InvokeHandler inner, bool trace);

}  // namespace sonavox_lib
