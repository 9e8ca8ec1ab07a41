#pragma once
// The desktop app's start-up: first boot-trace step, builder with its plug-ins, managed sign-in
// state, the dispatcher behind the IPC trace, the setup hook, the application context built on an
// 8 MiB thread, then the event loop. Fatal start-up failures end the process with status 101.

#include <functional>

#include "shell/app.hpp"
#include "shell/context.hpp"

namespace sonavox_lib {

// Returns the app's exit code once the event loop ends.
int run();

// The same start-up with one more step after setup, on the main thread: for test programs that
// drive the real app.
int run(std::function<void(const shell::AppHandlePtr&)> after_setup);

// Ends the program with `code` once `run` has returned: stdio is flushed and the process exits
// without static destructors, which would race the runtime's workers still finishing a command
// (a keychain call in flight at quit found its store destroyed under it).
[[noreturn]] void end_process(int code);

// The same start-up with the generated context adjusted before the app is built: for test programs
// that run the real app against stand-ins they make at run time.
int run_with_context(std::function<void(shell::Context&)> adjust_context);

}  // namespace sonavox_lib
