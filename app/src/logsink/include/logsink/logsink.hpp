#pragma once
// The log sink. When the app is not started from a terminal nobody reads its stdout and stderr, so
// at setup both descriptors are pointed at <local data>/logs/hud.log for the rest of the process.
// A hud.log larger than SVC_HUD_LOG_MAX_BYTES (default 8 MiB) is first moved to hud.log.1
// (private_files::rotate_if_larger).
//
// Acts on the whole process (descriptors 1 and 2); called once, on the main thread, by setup.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "shell/app.hpp"

namespace logsink {

struct Outcome {
  enum class Kind { redirected, not_redirected };
  Kind kind;
  std::filesystem::path path;  // hud.log, when redirected
};

// Redirects descriptors 1 and 2 to `log_dir`/hud.log unless stderr is a terminal (SVC_HUD_LOG_FORCE
// "1" forces it). The folder is made 0700 and the file 0600 (both tightened when looser). Errors: "create <dir>: ...",
// "open <file>: ...", "dup2 → fd <n>: ...".
std::expected<Outcome, std::string> init(const std::filesystem::path& log_dir);

// The setup step: resolves the local data folder, calls `init` with its logs/ folder and reports the
// outcome ("[logsink] ..."). Never stops start-up.
void run_setup_step(const shell::AppHandlePtr& app);

}  // namespace logsink
