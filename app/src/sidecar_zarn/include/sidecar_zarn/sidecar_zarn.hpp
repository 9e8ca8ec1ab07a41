#pragma once
// The answer-engine supervision as setup, the commands and the exit handling see it: the handle the
// shell keeps as managed state, the start of the supervisor, and the engine commands of the page
// (`get_zarn_ws_url`, `zarn_swap_token`, `zarn_reload_kb`).

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"

namespace sidecar_zarn {

// The answer engine's handle, shared with its supervisor. The base class holds no engine (tests
// and callers that only need the interface derive from it).
class ZarnSidecarHandle {
 public:
  virtual ~ZarnSidecarHandle() = default;
  virtual void shutdown() {}
  // The page's restart (`restart_zarn_sidecar`).
  virtual void restart() {}
  // The restart for a sign-in, a sign-out or a token refresh (the listeners of `auth-changed` and
  // `token-refreshed`), so that the engine runs with the keychain's new session. The page asks
  // for a restart on the same events: that repeat is served by this one.
  virtual void restart_for_session_change() { restart(); }
};

// Starts the engine supervisor (setup step "spawning bun sidecar supervisor") with the folder that
// holds the knowledge-base tiers. Error: "failed to spawn thread: <cause>", which ends start-up.
std::expected<std::shared_ptr<ZarnSidecarHandle>, std::string> spawn(const shell::AppHandlePtr& app,
                                                                     std::optional<std::filesystem::path> kb_dir);

// `get_zarn_ws_url`: the display socket address, `ZARN_WS_URL_DISPLAY` or the default on
// `bun_port`, with the engine token appended. Records the boot-trace step "cmd"/"get_zarn_ws_url
// ENTERED". Never fails.
std::string get_zarn_ws_url();

// `zarn_swap_token`, `zarn_reload_kb`: the engine's local HTTP calls (blocking; run from async
// commands).
base::Result<base::Json> zarn_swap_token();
base::Result<base::Json> zarn_reload_kb();

}  // namespace sidecar_zarn
