#pragma once
// The audio-daemon supervision as setup, the commands and the exit handling see it: the handle the
// shell keeps as managed state, the start of the supervisor and the `sidecar_control` command.

#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"

namespace sidecar {

// The audio daemon's handle, shared with its supervisor. The base class holds no daemon (tests and
// callers that only need the interface derive from it).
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
// supervisor").
std::shared_ptr<SidecarHandle> start_supervisor(const shell::AppHandlePtr& app);

// `sidecar_control`: serialises `payload`, else {"cmd": cmd}, and writes it as one frame.
base::Result<base::Json> sidecar_control(const std::optional<std::string>& cmd,
                                                 const std::optional<base::Json>& payload, SidecarHandle& handle);

}  // namespace sidecar
