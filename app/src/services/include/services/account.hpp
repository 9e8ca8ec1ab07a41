#pragma once
// The account, cloud sync and preflight services that the shell's setup and commands call. The
// account's (auth, session_status) are their modules' own headers; the rest are filled in by their
// modules later and until then are inert defaults: loops that return at once and commands that
// answer "<command>: not available in this build".

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "auth/sign_in.hpp"
#include "auth/sign_out.hpp"
#include "auth/status.hpp"
#include "auth/tokens.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "session_status/session_status.hpp"
#include "shell/app.hpp"

namespace kb_sync {
void sync_loop(shell::AppHandlePtr app);  // long-lived async task body
}

namespace system_check {
base::Result<base::Json> run_system_check(const shell::AppHandlePtr& app, const std::string& audio_mode);
}

namespace reports {
// The reports folder: the shell's log folder, created with its parents.
base::Result<std::filesystem::path> resolve_reports_dir(const shell::AppHandlePtr& app);
base::Result<base::Json> upload_report(const std::string& log_path, const std::string& html_path,
                                               const std::string& reason);
base::Result<base::Json> flush_pending_reports(const shell::AppHandlePtr& app);
}  // namespace reports
