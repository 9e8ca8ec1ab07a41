#pragma once
// The self-update flow, started by setup when SVC_UPDATER_ENABLED is "1".

#include "shell/app.hpp"

namespace updater {
// The self-update task body (run detached on the async runtime). Update checks need a release
// endpoint and key that this build does not have yet; the task logs that and ends.
void update_task(shell::AppHandlePtr app);
}  // namespace updater
