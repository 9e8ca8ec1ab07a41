/*
 * Reports on one engine launch: a probe loop ends in a single ready or unhealthy event, while log
 * lines are echoed and sent on in batches. Both go through emit_event, so a failed send is logged
 * and stops neither.
 */
#include "sidecar_zarn/health.hpp"

#include <thread>

#include "sidecar/log_forward.hpp"
#include "sidecar/text.hpp"
#include "sidecar_zarn/port.hpp"
#include "zarn_ws_token/zarn_ws_token.hpp"

namespace sidecar_zarn {

void emit_event(const sidecar::AppRef& app, const std::string& payload) {
  auto sent = sidecar::with_app(app, base::Result<void>{}, [&](const shell::AppHandlePtr& a) {
    return a->emit("zarn-sidecar-event", base::Json(payload));
  });
  if (!sent)
    sidecar::log_line("[zarn-sidecar] emit failed: " + sent.error());
}

void run_healthcheck(const sidecar::AppRef& app, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline is tested before each probe, so a limit of zero reports unhealthy without
  // probing. The steady clock keeps changes of the system time out of it.
  while (std::chrono::steady_clock::now() < deadline) {
    if (tcp_ping(zarn_ws_token::bun_port())) {
      emit_event(app, R"({"type":"zarn_sidecar_ready"})");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  emit_event(app, R"({"type":"zarn_sidecar_unhealthy","reason":"healthcheck_timeout"})");
}

void forward_zarn_log(process::Fd pipe, const std::string& stream, const sidecar::AppRef& app) {
  // The callbacks borrow `stream` and `app` by reference, so they must not be called after
  // forward_lines has returned.
  auto forwarded = sidecar::forward_lines(
      std::move(pipe),
      {[&stream](const std::string& line) { sidecar::log_line("[zarn-" + stream + "] " + line); },
       [&stream, &app](sidecar::LogBatch lines) {
         // Keys in sorted order, as the front end and the logs expect.
         nlohmann::json batch = {{"lines", std::move(lines)}, {"stream", stream}, {"type", "zarn_daemon_log_batch"}};
         emit_event(app, batch.dump());
       }});
  if (!forwarded) sidecar::log_line("[zarn-sidecar] log forwarder (" + stream + "): " + forwarded.error());
}

}  // namespace sidecar_zarn
