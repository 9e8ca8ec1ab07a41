#include "sidecar/sidecar.hpp"

#include <csignal>
#include <thread>

#include "sidecar/frames.hpp"
#include "sidecar/supervisor.hpp"

namespace sidecar {

base::Result<void> SidecarHandle::write_frame(const std::string&) {
  return std::unexpected(std::string("sidecar stdin unavailable (daemon not running?)"));
}

std::shared_ptr<SidecarHandle> start_supervisor(const shell::AppHandlePtr& app) {
  // A write to a daemon that has just died must fail as "write len: Broken pipe", not end the app.
  // Children get default dispositions back through posix_spawn.
  std::signal(SIGPIPE, SIG_IGN);
  SupervisorDeps deps{[ref = AppRef(app)] {
                        return with_app(ref, std::expected<process::Child, std::string>(std::unexpected("the app has ended")),
                                        [](const shell::AppHandlePtr& a) { return spawn_one(a); });
                      },
                      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  return start_daemon_supervisor(app, std::move(deps));
}

base::Result<base::Json> sidecar_control(const std::optional<std::string>& cmd,
                                                 const std::optional<base::Json>& payload, SidecarHandle& handle) {
  if (!cmd && !payload) return std::unexpected(std::string("missing cmd or payload"));
  std::string json;
  try {
    // The daemon's frames carry objects with sorted keys; nlohmann::json keeps keys sorted.
    nlohmann::json message = payload ? nlohmann::json::parse(payload->dump()) : nlohmann::json{{"cmd", *cmd}};
    json = message.dump();
  } catch (const std::exception& e) {
    return std::unexpected("json: " + std::string(e.what()));
  }
  if (json.size() > base::kMaxFrameBody)
    return std::unexpected("command payload too large: " + std::to_string(json.size()) + " bytes");
  if (auto written = handle.write_frame(json); !written) return std::unexpected(written.error());
  return nullptr;
}

}  // namespace sidecar
