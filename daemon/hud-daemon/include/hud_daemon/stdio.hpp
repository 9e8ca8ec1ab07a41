// The daemon's two ends of the stdio protocol: the command reader on standard input and the event
// writer task on standard output.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <variant>

#include "base/frame.hpp"
#include "hud_ipc/messages.hpp"
#include "quern_core/channel.hpp"
#include "quern_core/signals.hpp"

namespace hud_daemon {

struct EndOfInput {};
struct ReadError {
  std::string debug;  // kind and text: Custom { kind: InvalidData, error: "oversized frame: 1048577 bytes" }
};
using ReadResult = std::variant<hud_ipc::Command, EndOfInput, ReadError>;

// Reads commands from a file descriptor (blocking reads). Bad frames are logged and skipped.
class StdinCommandReader {
 public:
  explicit StdinCommandReader(int fd) : fd_(fd) {}
  ReadResult next();

 private:
  int fd_;
  base::FrameReader frames_;
};

// Writes each event as one frame to `fd` until the channel closes or a write fails. `finished` (if
// given) is raised once the "shutdown" event is written or the writer has ended.
boost::asio::awaitable<void> stdout_event_writer(quern::Receiver<hud_ipc::Event> events, int fd,
                                                 std::shared_ptr<quern::StopSignal> finished = nullptr);

}  // namespace hud_daemon
