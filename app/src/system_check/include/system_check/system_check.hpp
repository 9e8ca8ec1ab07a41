#pragma once
// The system check that gates the start of a session: one command, `run_system_check`, that reads
// the access token, probes the session, the permissions, the back end, the local engine and the
// back end's upstream model services phase by phase, and answers the ordered list of results. Each
// phase is announced as the app event `syscheck-phase`, a boot-trace step and a log line.

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"
#include "system_check/probes.hpp"

namespace system_check {

// The phases in run order.
inline constexpr std::string_view kPhases[] = {"session", "permissions", "services", "llm", "done"};

// Stereo unless `audio_mode` is exactly "mic_only".
bool stereo_mode(const std::optional<std::string>& audio_mode);

// Ten results for a run past the session; nine ("auth" and eight waiting skips) for a run stopped
// at the session.
std::vector<CheckResult> run_all(const ProbeWorld& world, bool stereo);

// The world of the running app: its keychain, the account's refresh, PulseAudio (microphone and
// system audio), the X11 screen layer (or the layers registered with the shell as managed state)
// and the engine port.
ProbeWorld app_world(const shell::AppHandlePtr& app);

// The command: never fails; logs a START line, one line per result and a DONE line.
base::Result<base::Json> run_system_check(const shell::AppHandlePtr& app, const std::optional<std::string>& audio_mode);
// The same over a given world (tests).
std::vector<CheckResult> run_system_check_in(const ProbeWorld& world, const std::optional<std::string>& audio_mode);

}  // namespace system_check
