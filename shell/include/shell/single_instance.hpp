#pragma once
// One running instance per user. The first launch holds an exclusive lock on
// <dir>/<name>.lock and listens on <dir>/<name>.sock; a later launch finds the lock taken, connects,
// hands over its argv and working folder, waits for the one-byte acknowledgement and exits 0.
// <dir> is $XDG_RUNTIME_DIR/sonavox (else /tmp/sonavox-<uid>), created 0700 and refused when it
// is not a private folder of ours. The listener checks each peer's uid (SO_PEERCRED) and ignores
// other users. A socket file left by a dead instance is replaced (the lock proves it is dead).
//
// Wire: u32 little-endian length, then the encoded Handover (below); reply: one byte 'k'.

#include <chrono>
#include <cstdint>
#include <filesystem>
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

// RAII: the lock and the listening socket of the first instance.
struct HandedOver {};

class InstanceLock {
 public:
  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  ~InstanceLock();

  int listen_fd() const { return m_listen_fd; }
  // Serves one pending connection. nullopt when the peer is another user or sent nothing usable;
  // every read and write is bounded by io_timeout.
  Result<std::optional<Handover>> accept_one(std::chrono::milliseconds io_timeout);

 private:
  friend Result<std::variant<InstanceLock, struct HandedOver>> acquire_single_instance(
      const std::filesystem::path&, std::string_view, const Handover&, std::chrono::milliseconds);
  InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  int m_lock_fd = -1;
  int m_listen_fd = -1;
  std::filesystem::path m_socket_path;
};

// The first launch gets the lock; a later one hands `mine` over and gets HandedOver. An error when
// the folder is unsafe or the running instance does not answer within `timeout`.
Result<std::variant<InstanceLock, HandedOver>> acquire_single_instance(
    const std::filesystem::path& dir, std::string_view name, const Handover& mine,
    std::chrono::milliseconds timeout);

}  // namespace shell
