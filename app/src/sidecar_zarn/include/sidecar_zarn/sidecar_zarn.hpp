#pragma once
// The answer-engine supervision as setup, the commands and the exit handling see it: the handle the
// shell keeps as managed state, the start of the supervisor, and the engine commands of the page
// (`get_zarn_ws_url`, `zarn_swap_token`, `zarn_reload_kb`).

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
  virtual void restart() {}
};

// Starts the engine supervisor (setup step "spawning bun sidecar supervisor") with the folder that
// holds the knowledge-base tiers.
std::shared_ptr<ZarnSidecarHandle> spawn(const shell::AppHandlePtr& app, std::optional<std::filesystem::path> kb_dir);

// `get_zarn_ws_url`: the display socket address, `ZARN_WS_URL_DISPLAY` or the default on
// `bun_port`, with the engine token appended. Records the boot-trace step "cmd"/"get_zarn_ws_url
// ENTERED". Never fails.
std::string get_zarn_ws_url();

// `zarn_swap_token`, `zarn_reload_kb`: the engine's local HTTP calls (blocking; run from async
// commands).
base::Result<base::Json> zarn_swap_token();
base::Result<base::Json> zarn_reload_kb();

}  // namespace sidecar_zarn
