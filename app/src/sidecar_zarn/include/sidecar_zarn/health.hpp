#pragma once
// Per launch: a health check of the engine port and one log forwarder per engine stream, each on
// a thread of its own that is never joined. They report on `zarn-sidecar-event`.

#include <chrono>
#include <string>

#include "process/fd.hpp"
#include "shell/app.hpp"
#include "sidecar/app_ref.hpp"

namespace sidecar_zarn {

// Emits `payload` (a JSON text) on `zarn-sidecar-event`, logging a failure.
void emit_event(const sidecar::AppRef& app, const std::string& payload);

// Probes the port from `bun_port` every 500 ms: `zarn_sidecar_ready` on the first answer, else
// `zarn_sidecar_unhealthy` once `limit` has passed.
void run_healthcheck(const sidecar::AppRef& app, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Echoes each line as "[zarn-{stream}] {line}" and sends batches of `zarn_daemon_log_batch`.
void forward_zarn_log(process::Fd pipe, const std::string& stream, const sidecar::AppRef& app);

}  // namespace sidecar_zarn
