// Runs a daemon program with pipes on standard input and output, as the desktop app does: commands
// go in as length-prefixed JSON frames, events come out the same way. The process is killed and
// reaped when this object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hud_ipc/frame.hpp"

namespace engine_peer {

class DaemonProcess {
 public:
  // The child gets this process's environment without its SVC_ variables, plus `env`; its
  // standard error goes to `stderr_path`.
  static std::expected<std::unique_ptr<DaemonProcess>, std::string> spawn(
      const std::string& program, const std::map<std::string, std::string>& env,
      const std::string& stderr_path = "/dev/null");
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool send(std::string_view command_json);
  // The next event's JSON; nothing at end of output or after `limit`.
  std::optional<std::string> next_event(std::chrono::milliseconds limit);
  // Reads events until one contains `piece`; false at end of output or after `limit`.
  bool wait_for_event(std::string_view piece, std::chrono::milliseconds limit);
  // The exit status, or nothing when it has not exited normally within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

 private:
  DaemonProcess() = default;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  hud_ipc::FrameReader frames_;
};

}  // namespace engine_peer
