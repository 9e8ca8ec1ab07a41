#pragma once
// The supervision of the two child processes as the shell and the commands see it: the handles,
// the supervisors' entry points and the commands that reach them. The supervisors themselves are
// filled in by the sidecar modules; until then these are inert defaults that report themselves as
// unavailable.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"

namespace sidecar {

// The audio daemon's handle, shared with its supervisor.
class SidecarHandle {
 public:
  virtual ~SidecarHandle() = default;
  // Stop flag, close the daemon's stdin, kill and wait at most 10 s. Never fails.
  virtual void shutdown() {}
  // Writes one frame to the daemon's stdin (`sidecar_control`).
  virtual base::Result<void> write_frame(const std::string& json);
  // `restart_sidecar`: closes stdin and kills the daemon so the supervisor starts a new one.
  virtual void restart() {}
};

// Starts the audio-daemon supervisor and returns its handle (setup step "spawning sonavoxd
// supervisor"). Default: a handle with no daemon.
std::shared_ptr<SidecarHandle> start_supervisor(const shell::AppHandlePtr& app);

// `sidecar_control`: serialises `payload`, else {"cmd": cmd}, and writes it as one frame.
base::Result<base::Json> sidecar_control(SidecarHandle& handle, const std::optional<std::string>& cmd,
                                                 const std::optional<base::Json>& payload);

}  // namespace sidecar

namespace sidecar_zarn {

// The answer engine's handle, shared with its supervisor.
class ZarnSidecarHandle {
 public:
  virtual ~ZarnSidecarHandle() = default;
  virtual void shutdown() {}
  virtual void restart() {}
};

// Starts the engine supervisor (setup step "spawning bun sidecar supervisor"). Never fails.
std::shared_ptr<ZarnSidecarHandle> spawn(const shell::AppHandlePtr& app, std::optional<std::filesystem::path> kb_dir);

}  // namespace sidecar_zarn

namespace zarn_ws_token {
// The per-run engine token: `ZARN_WS_TOKEN` when set, else 32 random bytes as 64 lower-case hex
// digits; made once, then written into the process environment.
const std::string& token();
}  // namespace zarn_ws_token

namespace zarn {
// `ZARN_BUN_PORT` as a decimal u16 (optional leading "+"), else 3737.
std::uint16_t bun_port();
// `get_zarn_ws_url`
std::string get_zarn_ws_url();
// `zarn_swap_token`, `zarn_reload_kb` (blocking; run from async commands).
base::Result<base::Json> zarn_swap_token();
base::Result<base::Json> zarn_reload_kb();
}  // namespace zarn
