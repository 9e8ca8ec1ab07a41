#pragma once
// One running instance per user. The first launch holds an exclusive lock on
// <dir>/<name>.lock and listens on <dir>/<name>.sock; a later launch finds the lock taken, connects,
// hands over its argv and working folder, waits for the one-byte acknowledgement and exits 0.
// <dir> is $XDG_RUNTIME_DIR/sonavox (else /tmp/sonavox-<uid>), created 0700 and refused when it
// is not a private folder of ours. The listener checks each peer's uid (SO_PEERCRED) and ignores
// other users. A socket file left by a dead instance is replaced (the lock proves it is dead).
//
// A lock held by someone else means an instance is alive: a launch that cannot hand over to it must
// not run beside it on the same data folder and keychain. Only when no guard can be had at all (an
// unsafe folder, a lock file that cannot be opened) may a launch run unguarded.
//
// Wire: u32 little-endian length, then the encoded Handover (below); reply: one byte 'k'.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/app.hpp"

namespace shell {

struct Handover {
  std::vector<std::string> argv;
  std::string cwd;
  bool operator==(const Handover&) const = default;
};

inline constexpr std::size_t kMaxHandoverBytes = 1 << 20;

// u32 LE count, then per argument u32 LE length + bytes, then u32 LE length + cwd bytes.
std::string encode_handover(const Handover& handover);
Result<Handover> decode_handover(std::string_view bytes);

// The folder for the lock and socket, from the environment.
std::filesystem::path single_instance_dir();
// Creates the folder 0700, or accepts an existing one only when it is a real folder of ours that
// no one else may enter.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

struct HandedOver {};

// Why a launch got no guard.
struct GuardError {
  enum class Kind {
    unavailable,      // no guard can be had here: run unguarded
    not_handed_over,  // an instance holds the lock but did not take this launch: do not run
  };
  Kind kind = Kind::unavailable;
  std::string text;
};

// The first instance's answer to one hand-over. `acknowledge` tells the launch it was taken (the
// launch then ends); dropping the reply unanswered closes the connection and the launch tries again.
class HandoverReply {
 public:
  explicit HandoverReply(int fd) : m_fd(fd) {}
  HandoverReply(HandoverReply&& o) noexcept;
  HandoverReply& operator=(HandoverReply&& o) noexcept;
  ~HandoverReply();
  void acknowledge();

 private:
  int m_fd = -1;
};

// RAII: the lock and the listening socket of the first instance, and the thread that serves it.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  ~InstanceLock();

  using OnHandover = std::function<void(Handover, HandoverReply)>;
  // Serves hand-overs on a thread of its own until the lock goes, many connections side by side, so
  // that a peer that connects and says nothing holds up neither the app nor the next launch.
  // `on_handover` runs on that thread for each whole, well-formed hand-over of a peer of this user;
  // other users' peers, frames that do not decode and connections that have not delivered a whole
  // frame within `io_limit` are closed. Call it once.
  Result<void> serve(OnHandover on_handover, std::chrono::milliseconds io_limit = std::chrono::seconds(2));

  struct Impl;

 private:
  friend std::expected<std::variant<InstanceLock, HandedOver>, GuardError> acquire_single_instance(
      const std::filesystem::path&, std::string_view, const Handover&, std::chrono::milliseconds);
  explicit InstanceLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// The first launch gets the lock; a later one hands `mine` over and gets HandedOver. Errors:
// `unavailable` when the folder is unsafe or the lock or socket cannot be made; `not_handed_over`
// when an instance holds the lock but `mine` is too large for a hand-over or the instance did not
// acknowledge it within `timeout` (nor went away, leaving the lock to this launch).
std::expected<std::variant<InstanceLock, HandedOver>, GuardError> acquire_single_instance(
    const std::filesystem::path& dir, std::string_view name, const Handover& mine, std::chrono::milliseconds timeout);

}  // namespace shell
