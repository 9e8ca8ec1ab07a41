/*
 * Prints one line to stderr and leaves the app handle unused.
 */
#include "updater/updater.hpp"

#include <cstdio>

namespace updater {
void update_task(shell::AppHandlePtr) {
  std::fputs("[updater] update check is not available in this build — skipping\n", stderr);
}
}  // namespace updater
