/*
 * Keeps one instance running per name and passes a later launch's arguments and folder to it.
 * acquire_single_instance takes a file lock: the winner gets an InstanceLock with a listening
 * socket, and a loser sends its Handover over that socket and waits for a one-byte
 * acknowledgement. serve then starts a thread that reads the frames and gives each decoded
 * Handover to the callback with a HandoverReply. The lock guards the socket file: it is created
 * and removed only while the lock is held.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "base/connections.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads errno as it stands, so it belongs directly after the call that failed.
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Lowest byte first, whatever the machine's own order: 258 becomes the bytes 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Takes values off the front of a view it does not own, so the bytes must outlive it. Once a read
// has returned nullopt the position is no longer meaningful, because text() may already have
// consumed the length.
struct Reader {
  std::string_view rest;
  std::optional<std::uint32_t> u32() {
    if (rest.size() < 4) return std::nullopt;
    std::uint32_t v = 0;
    // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and set all
    // the higher bits.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(rest[i])) << (8 * i);
    rest.remove_prefix(4);
    return v;
  }
  std::optional<std::string> text() {
    auto n = u32();
    // The length is compared with what is left before anything is copied, so a huge announced
    // length costs no memory.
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
  // The source is left at -1, so a descriptor has one owner and is closed once.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto s = path.string();
  // Equality is refused too, because the terminating zero needs a place: with Linux's 108-byte
  // sun_path the longest path is 107 bytes.
  if (s.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Waits until fd is ready for `events` or the deadline passes.
Result<void> wait_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // Recomputed on each pass, so a poll interrupted by a signal does not extend the total wait.
    // Less than a whole millisecond left rounds to 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(std::string("timed out"));
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    // A hang-up or socket error also makes poll return a positive count; the send or recv that
    // follows reports it.
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return std::unexpected(errno_text("poll"));
  }
}

Result<void> write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return ready;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process. A send may take only part of the data, and the loop continues with the rest.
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
    // A close before `size` bytes have arrived is an error even if some came; the partial data is
    // discarded.
    if (n == 0) return std::unexpected(std::string("connection closed"));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno_text("recv"));
    }
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// One attempt; a failed connect means the holder is not listening yet, has just gone or has a full
// queue, which the caller answers by trying the lock again. Nothing here waits past the deadline.
Result<void> hand_over(const std::filesystem::path& socket_path, const std::string& frame, Clock::time_point deadline) {
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) return std::unexpected(errno_text("socket"));
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return std::unexpected(errno_text("connect " + socket_path.string()));
  if (auto sent = write_all(sock.fd, frame, deadline); !sent) return std::unexpected("hand over: " + sent.error());
  // Sent bytes may merely sit in the socket's buffer, so the hand-over counts as done only when
  // the other side calls HandoverReply::acknowledge.
  auto ack = read_exact(sock.fd, 1, deadline);
  if (!ack) return std::unexpected("hand over: " + ack.error());
  if (*ack != "k") return std::unexpected(std::string("hand over: unexpected reply"));
  return {};
}

// Three outcomes: an open descriptor means the lock is ours, an empty Fd means another holder has
// it, and an error means locking itself failed. The lock lasts as long as the descriptor stays
// open, and the kernel drops it when the process dies, so a crash leaves nothing to clear up.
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
  // bind creates the socket file and fails if the path exists, hence the unlink before it.
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return std::unexpected(errno_text("bind " + socket_path.string()));
  if (::listen(sock.fd, 8) != 0) return std::unexpected(errno_text("listen"));
  return sock;
}

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel records these credentials at connect time, so the peer cannot choose them. A failed
  // query counts as a refusal.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// One connection's bytes so far: a whole hand-over goes to `on_handover` with a reply on a
// descriptor of its own; anything else that is complete, or cannot become a hand-over, is dropped.
base::Progress take_frame(int fd, std::string_view bytes, bool peer_closed,
                          const InstanceLock::OnHandover& on_handover) {
  // What an incomplete frame means: keep waiting while the peer can still send, give up once it
  // has closed. For a 20-byte payload the frame is 24 bytes; after 15 of them the header says 20
  // but only 11 follow, so more are needed.
  auto more = peer_closed ? base::Progress::finished : base::Progress::more;
  Reader header{bytes};
  auto size = header.u32();
  if (!size) return more;
  if (*size > kMaxHandoverBytes) return base::Progress::finished;
  if (header.rest.size() < *size) return more;
  // The launch waits for its acknowledgement and sends nothing after its frame.
  if (header.rest.size() > *size) return base::Progress::finished;
  auto handover = decode_handover(header.rest);
  if (!handover) return base::Progress::finished;
  // The duplicate has its own lifetime: HandoverReply can answer later and close it without
  // touching `fd`.
  int reply = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (reply < 0) return base::Progress::finished;
  on_handover(std::move(*handover), HandoverReply(reply));
  return base::Progress::finished;
}

}  // namespace

// Layout: argument count, then each argument as length and bytes, then the folder in the same
// form. Arguments {"a", "bc"} with folder "/" take 4 + 5 + 6 + 5 = 20 bytes. The outer frame
// length is not part of it; acquire_single_instance adds that.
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
  // The fields must use up the input exactly, so a payload that decodes is one encode_handover
  // could have written.
  if (!r.rest.empty()) return std::unexpected(std::string("handover has trailing bytes"));
  h.cwd = std::move(*cwd);
  return h;
}

// A relative or unset XDG_RUNTIME_DIR is ignored; user 1000 then gets /tmp/sonavox-1000, so users
// do not collide in the shared folder.
std::filesystem::path single_instance_dir() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/')
    return std::filesystem::path(run) / "sonavox";
  return std::filesystem::path("/tmp") / ("sonavox-" + std::to_string(::getuid()));
}

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("mkdir " + dir.string()));
  // An existing entry is accepted only after these checks. lstat does not follow a symbolic link,
  // so a link at this path is refused as not being a folder.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text("stat " + dir.string()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return std::unexpected(dir.string() + " belongs to another user");
  // Any permission for group or others is removed: 0755 & 077 is 055, so the mode becomes 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(errno_text("chmod " + dir.string()));
  return {};
}

HandoverReply::HandoverReply(HandoverReply&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}

// The descriptor held before goes to `o` and is closed when `o` is destroyed.
HandoverReply& HandoverReply::operator=(HandoverReply&& o) noexcept {
  std::swap(m_fd, o.m_fd);
  return *this;
}

// A reply dropped without acknowledge() sends nothing. Once the connection's other descriptor is
// closed as well, the waiting launch sees "connection closed" and tries again until its deadline.
HandoverReply::~HandoverReply() {
  if (m_fd >= 0) ::close(m_fd);
}

void HandoverReply::acknowledge() {
  if (m_fd < 0) return;
  // One byte always fits in a fresh socket's buffer: this never waits.
  (void)::send(m_fd, "k", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(std::exchange(m_fd, -1));
}

// Member order matters: after the destructor's body, members go in reverse order, so the listener
// is closed before the lock is released and a successor cannot take the lock while the old socket
// still listens.
struct InstanceLock::Impl {
  Fd lock;
  Fd listener;
  std::filesystem::path socket_path;
  Fd wake;  // an eventfd, written when the lock goes
  std::thread server;

  ~Impl() {
    if (server.joinable()) {
      // The thread uses the raw numbers of `wake` and `listener`, so it must have ended before
      // those descriptors are closed.
      std::uint64_t one = 1;
      (void)!::write(wake.fd, &one, sizeof one);
      server.join();
    }
    // Unlink while we still hold the lock, so we never remove a successor's socket.
    ::unlink(socket_path.c_str());
  }
};

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

// Can succeed once per lock, and fails on a moved-from one. `on_handover` runs on the server
// thread, so it has to pass work on to any thread that needs it. The thread captures descriptor
// numbers rather than `this`, which keeps the InstanceLock movable while serving.
Result<void> InstanceLock::serve(OnHandover on_handover, std::chrono::milliseconds io_limit) {
  if (!m_impl || m_impl->server.joinable()) return std::unexpected(std::string("single instance: already serving"));
  m_impl->wake = Fd(::eventfd(0, EFD_CLOEXEC));
  if (m_impl->wake.fd < 0) return std::unexpected(errno_text("eventfd"));
  base::ServeLimits limits{16, io_limit, 64 * 1024};
  try {
    m_impl->server = std::thread(
        [listener = m_impl->listener.fd, wake = m_impl->wake.fd, limits, on_handover = std::move(on_handover)] {
          base::ConnectionHandlers handlers;
          handlers.accepted = peer_is_this_user;
          handlers.received = [&](int fd, std::string& bytes, bool peer_closed) {
            return take_frame(fd, bytes, peer_closed, on_handover);
          };
          base::serve_connections(listener, wake, limits, handlers);
        });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("single instance: ") + e.what());
  }
  return {};
}

std::expected<std::variant<InstanceLock, HandedOver>, GuardError> acquire_single_instance(
    const std::filesystem::path& dir, std::string_view name, const Handover& mine, std::chrono::milliseconds timeout) {
  auto unavailable = [](std::string text) { return std::unexpected(GuardError{GuardError::Kind::unavailable, text}); };
  auto not_handed_over = [](std::string text) {
    return std::unexpected(GuardError{GuardError::Kind::not_handed_over,
                                      "another instance is running and did not take this launch: " + text});
  };
  if (auto ok = ensure_private_dir(dir); !ok) return unavailable(ok.error());
  auto lock_path = dir / (std::string(name) + ".lock");
  auto socket_path = dir / (std::string(name) + ".sock");
  auto payload = encode_handover(mine);
  std::string frame;
  put_u32(frame, static_cast<std::uint32_t>(payload.size()));
  frame += payload;
  auto deadline = Clock::now() + timeout;
  // Each pass tries the lock first, because the holder may have quit since the last attempt; this
  // launch then becomes the instance itself. The deadline is checked after an attempt, so even a
  // zero timeout tries the lock once.
  while (true) {
    auto lock = take_lock(lock_path);
    if (!lock) return unavailable(lock.error());
    if (lock->fd >= 0) {
      auto listener = listen_on(socket_path);
      if (!listener) return unavailable(listener.error());
      auto impl = std::make_unique<InstanceLock::Impl>();
      impl->lock = std::move(*lock);
      impl->listener = std::move(*listener);
      impl->socket_path = socket_path;
      // The socket already listens, so launches arriving before serve() is called can connect and
      // wait in its queue.
      return InstanceLock(std::move(impl));
    }
    // The running instance refuses a frame this large: no use waiting for it.
    if (payload.size() > kMaxHandoverBytes)
      return not_handed_over("its arguments are too large to hand over (" + std::to_string(payload.size()) +
                             " bytes, at most " + std::to_string(kMaxHandoverBytes) + ")");
    auto handed = hand_over(socket_path, frame, deadline);
    if (handed) return HandedOver{};
    if (Clock::now() >= deadline) return not_handed_over(handed.error());
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace shell
