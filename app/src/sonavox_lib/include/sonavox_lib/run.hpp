#pragma once
// The desktop app's start-up: first boot-trace step, builder with its plug-ins, managed sign-in
// state, the dispatcher behind the IPC trace, the setup hook, the application context built on an
// 8 MiB thread, then the event loop. Fatal start-up failures end the process with status 101.

#include <functional>

#include "shell/context.hpp"

namespace sonavox_lib {
// Returns the app's exit code once the event loop ends.
int run();

// The same start-up with the generated context adjusted before the app is built: for test programs
// that run the real app against stand-ins they make at run time.
int run_with_context(std::function<void(shell::Context&)> adjust_context);
}  // namespace sonavox_lib
