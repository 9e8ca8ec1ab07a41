/*
 * Carries framed commands and events over file descriptors. The reader feeds raw bytes to a frame
 * splitter and returns one decoded command at a time. The writer takes events from a channel and
 * writes each as one frame until the channel closes or a write fails, and raises `finished`, if
 * given, however it ends.
 */
#include "hud_daemon/stdio.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/debug_quote.hpp"
#include "hud_log/log.hpp"

namespace hud_daemon {

namespace {
std::string errno_kind(int e) {
  switch (e) {
    case EPIPE: return "BrokenPipe";
    case EBADF: return "InvalidInput";
    case EIO: return "Other";
    default: return "Uncategorized";
  }
}

std::string os_error_debug(int e) {
  return "Os { code: " + std::to_string(e) + ", kind: " + errno_kind(e) + ", message: \"" + std::strerror(e) + "\" }";
}

// One write call sequence for the whole frame; EINTR retried, a short write continued.
int write_all(int fd, const std::string& buf) {
  const char* p = buf.data();
  std::size_t left = buf.size();
  while (left > 0) {
    const auto n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}
}  // namespace

ReadResult StdinCommandReader::next() {
  for (;;) {
    // Buffered frames go first: one read may bring several commands, which successive calls return
    // without reading again. A framing error is returned to the caller, while bad JSON inside a
    // good frame is only skipped.
    auto frame = frames_.next();
    if (!frame)
      return ReadError{"Custom { kind: InvalidData, error: " + base::debug_quoted(frame.error().text()) + " }"};
    if (*frame) {
      auto cmd = hud_ipc::decode_command(**frame);
      if (cmd) return std::move(*cmd);
      hud_log::warn(hud_log::target::stdio, "bad Command JSON; skipping frame", {{"error", cmd.error()}});
      continue;
    }
    std::uint8_t buf[16384];
    const auto n = ::read(fd_, buf, sizeof buf);
    if (n == 0) return EndOfInput{};
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadError{os_error_debug(errno)};
    }
    frames_.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
  }
}

boost::asio::awaitable<void> stdout_event_writer(quern::Receiver<hud_ipc::Event> events, int fd,
                                                 std::shared_ptr<quern::StopSignal> finished) {
  // A destructor covers every way out, including an exception or a coroutine destroyed while
  // suspended.
  struct RaiseOnExit {
    std::shared_ptr<quern::StopSignal> s;
    ~RaiseOnExit() {
      if (s) s->raise();
    }
  } on_exit{finished};
  while (auto e = co_await events.receive()) {
    const auto frame = base::encode_frame(hud_ipc::encode_event(*e));
    if (const int err = write_all(fd, frame); err != 0) {
      hud_log::error(hud_log::target::daemon, "stdout write failed — parent gone?",
                     {hud_log::Field::raw("e", os_error_debug(err))});
      co_return;  // dropping the receiver makes every later send fail fast
    }
    // Raised once Shutdown has been written, not just queued; the loop goes on draining until the
    // channel closes.
    if (finished && std::holds_alternative<hud_ipc::ev::Shutdown>(*e)) finished->raise();
  }
}

}  // namespace hud_daemon
