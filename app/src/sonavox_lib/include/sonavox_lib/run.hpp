#pragma once
// The desktop app's start-up: first boot-trace step, builder with its plug-ins, managed sign-in
// state, the dispatcher behind the IPC trace, the setup hook, the application context built on an
// 8 MiB thread, then the event loop. Fatal start-up failures end the process with status 101.

namespace sonavox_lib {
// Returns the app's exit code once the event loop ends.
int run();
}  // namespace sonavox_lib
