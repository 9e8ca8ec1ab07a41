#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

struct Reader {
  std::string_view rest;
  std::optional<std::uint32_t> u32() {
    if (rest.size() < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(rest[i])) << (8 * i);
    rest.remove_prefix(4);
    return v;
  }
  std::optional<std::string> text() {
    auto n = u32();
    if (!n || rest.size() < *n) return std::nullopt;
    std::string s(rest.substr(0, *n));
    rest.remove_prefix(*n);
    return s;
  }
};

// RAII for a plain descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) { reset(); fd = std::exchange(o.fd, -1); }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() { if (fd >= 0) ::close(fd); fd = -1; }
  int release() { return std::exchange(fd, -1); }
};

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto s = path.string();
  if (s.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Waits until fd is ready for `events` or the deadline passes.
Result<void> wait_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(std::string("timed out"));
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return std::unexpected(errno_text("poll"));
  }
}

Result<void> write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return ready;
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno_text("send"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_exact(int fd, std::size_t size, Clock::time_point deadline) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) return std::unexpected(ready.error());
    auto n = ::recv(fd, out.data() + got, size - got, MSG_DONTWAIT);
    if (n == 0) return std::unexpected(std::string("connection closed"));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno_text("recv"));
    }
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// One attempt; a failed connect means the holder is not listening yet or has just gone, which the
// caller answers by trying the lock again.
Result<void> hand_over(const std::filesystem::path& socket_path, const Handover& mine, Clock::time_point deadline) {
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return std::unexpected(errno_text("socket"));
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return std::unexpected(errno_text("connect " + socket_path.string()));
  auto payload = encode_handover(mine);
  std::string frame;
  put_u32(frame, static_cast<std::uint32_t>(payload.size()));
  frame += payload;
  if (auto sent = write_all(sock.fd, frame, deadline); !sent) return std::unexpected("hand over: " + sent.error());
  auto ack = read_exact(sock.fd, 1, deadline);
  if (!ack) return std::unexpected("hand over: " + ack.error());
  if (*ack != "k") return std::unexpected(std::string("hand over: unexpected reply"));
  return {};
}

Result<Fd> take_lock(const std::filesystem::path& lock_path) {
  Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.fd < 0) return std::unexpected(errno_text("open " + lock_path.string()));
  if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fd{};
    return std::unexpected(errno_text("lock " + lock_path.string()));
  }
  return fd;
}

Result<Fd> listen_on(const std::filesystem::path& socket_path) {
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  // We hold the lock, so a socket file here belongs to an instance that is gone.
  ::unlink(socket_path.c_str());
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) return std::unexpected(errno_text("socket"));
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return std::unexpected(errno_text("bind " + socket_path.string()));
  if (::listen(sock.fd, 8) != 0) return std::unexpected(errno_text("listen"));
  return sock;
}

}  // namespace

std::string encode_handover(const Handover& handover) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(handover.argv.size()));
  for (const auto& arg : handover.argv) {
    put_u32(out, static_cast<std::uint32_t>(arg.size()));
    out += arg;
  }
  put_u32(out, static_cast<std::uint32_t>(handover.cwd.size()));
  out += handover.cwd;
  return out;
}

Result<Handover> decode_handover(std::string_view bytes) {
  if (bytes.size() > kMaxHandoverBytes) return std::unexpected(std::string("handover too large"));
  Reader r{bytes};
  auto count = r.u32();
  if (!count) return std::unexpected(std::string("handover truncated"));
  // Every argument takes at least its 4-byte length: a count beyond that is a lie, not a reservation.
  if (*count > r.rest.size() / 4) return std::unexpected(std::string("handover truncated"));
  Handover h;
  h.argv.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto arg = r.text();
    if (!arg) return std::unexpected(std::string("handover truncated"));
    h.argv.push_back(std::move(*arg));
  }
  auto cwd = r.text();
  if (!cwd) return std::unexpected(std::string("handover truncated"));
  if (!r.rest.empty()) return std::unexpected(std::string("handover has trailing bytes"));
  h.cwd = std::move(*cwd);
  return h;
}

std::filesystem::path single_instance_dir() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/')
    return std::filesystem::path(run) / "sonavox";
  return std::filesystem::path("/tmp") / ("sonavox-" + std::to_string(::getuid()));
}

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("mkdir " + dir.string()));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text("stat " + dir.string()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return std::unexpected(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(errno_text("chmod " + dir.string()));
  return {};
}

InstanceLock::InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : m_lock_fd(lock_fd), m_listen_fd(listen_fd), m_socket_path(std::move(socket_path)) {}

InstanceLock::InstanceLock(InstanceLock&& o) noexcept
    : m_lock_fd(std::exchange(o.m_lock_fd, -1)),
      m_listen_fd(std::exchange(o.m_listen_fd, -1)),
      m_socket_path(std::move(o.m_socket_path)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  InstanceLock taken(std::move(o));
  std::swap(m_lock_fd, taken.m_lock_fd);
  std::swap(m_listen_fd, taken.m_listen_fd);
  std::swap(m_socket_path, taken.m_socket_path);
  return *this;
}

InstanceLock::~InstanceLock() {
  if (m_listen_fd >= 0) {
    // Unlink while we still hold the lock, so we never remove a successor's socket.
    ::unlink(m_socket_path.c_str());
    ::close(m_listen_fd);
  }
  if (m_lock_fd >= 0) ::close(m_lock_fd);
  m_listen_fd = m_lock_fd = -1;
}

Result<std::optional<Handover>> InstanceLock::accept_one(std::chrono::milliseconds io_timeout) {
  Fd peer(::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (peer.fd < 0) {
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return std::optional<Handover>{};
    return std::unexpected(errno_text("accept"));
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(peer.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid())
    return std::optional<Handover>{};
  auto deadline = Clock::now() + io_timeout;
  auto header = read_exact(peer.fd, 4, deadline);
  if (!header) return std::optional<Handover>{};
  auto size = *Reader{*header}.u32();
  if (size > kMaxHandoverBytes) return std::optional<Handover>{};
  auto body = read_exact(peer.fd, size, deadline);
  if (!body) return std::optional<Handover>{};
  auto handover = decode_handover(*body);
  if (!handover) return std::optional<Handover>{};
  (void)write_all(peer.fd, "k", deadline);
  return std::optional<Handover>(std::move(*handover));
}

Result<std::variant<InstanceLock, HandedOver>> acquire_single_instance(
    const std::filesystem::path& dir, std::string_view name, const Handover& mine,
    std::chrono::milliseconds timeout) {
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  auto lock_path = dir / (std::string(name) + ".lock");
  auto socket_path = dir / (std::string(name) + ".sock");
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto lock = take_lock(lock_path);
    if (!lock) return std::unexpected(lock.error());
    if (lock->fd >= 0) {
      auto listener = listen_on(socket_path);
      if (!listener) return std::unexpected(listener.error());
      return InstanceLock(lock->release(), listener->release(), socket_path);
    }
    auto handed = hand_over(socket_path, mine, deadline);
    if (handed) return HandedOver{};
    if (Clock::now() >= deadline) return std::unexpected("single instance: " + handed.error());
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace shell
