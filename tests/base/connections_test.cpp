/*
 * Runs serve_connections over real loopback sockets, with the serving loop on a thread owned by
 * LineServer and the test thread playing the clients. The handlers record what arrived, and the
 * tests read it back through locked copies and atomics. What a client sees is judged by
 * read_to_close, which tells an answer, a silent close and a connection left open apart.
 * Destroying the LineServer wakes the loop and joins its thread, so no server outlives its test.
 */
#include "base/connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener on 127.0.0.1 served by `serve_connections` on a thread of its own. Every connection
// is a line: answered "ok\n" once it ends in a line feed, `stop` for the line "stop\n".
class LineServer {
 public:
  // The port stays zero in the bind, so the kernel picks a free one and getsockname reads it back.
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns.
  explicit LineServer(base::ServeLimits limits) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listener, 64) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      ADD_FAILURE() << "no listener";
    m_port = ntohs(addr.sin_port);
    m_wake = ::eventfd(0, EFD_CLOEXEC);
    base::ConnectionHandlers handlers;
    // Runs on the serving thread with the bytes gathered so far. Returning more keeps them, so
    // "abc" followed by "de\n" is seen as one line.
    handlers.received = [this](int fd, std::string& bytes, bool peer_closed) {
      std::lock_guard lock(m_mutex);
      // Checked before the line feed, so a peer that gives up has its partial text recorded and
      // gets no answer.
      if (peer_closed) {
        m_closed_early.push_back(bytes);
        return base::Progress::finished;
      }
      if (!bytes.ends_with('\n')) return base::Progress::more;
      // Recorded before the answer is sent, so a client that has read "ok\n" is sure to find its
      // line in lines().
      m_lines.push_back(bytes);
      (void)::send(fd, "ok\n", 3, MSG_NOSIGNAL);
      return bytes == "stop\n" ? base::Progress::stop : base::Progress::finished;
    };
    handlers.dropped = [this] { ++m_dropped; };
    // Started last, once the listener, the wake descriptor and the handlers are ready. Limits and
    // handlers are captured by value because the constructor's locals are gone while the loop
    // still runs.
    m_thread = std::thread([this, limits, handlers] {
      base::serve_connections(m_listener, m_wake, limits, handlers);
      m_ended = true;
    });
  }
  // The write makes the eventfd readable, which ends the loop. The join must come before the
  // closes, since the loop uses both descriptors until it returns. If a handler has already ended
  // the loop, the join just collects the thread.
  ~LineServer() {
    std::uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
    m_thread.join();
    ::close(m_listener);
    ::close(m_wake);
  }

  // The caller owns the descriptor and closes it.
  int connect() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }
  std::vector<std::string> closed_early() {
    std::lock_guard lock(m_mutex);
    return m_closed_early;
  }
  int dropped() const { return m_dropped; }
  bool ended() const { return m_ended; }

 private:
  int m_listener = -1, m_wake = -1;
  std::uint16_t m_port = 0;
  std::mutex m_mutex;
  std::vector<std::string> m_lines, m_closed_early;
  std::atomic<int> m_dropped{0};
  std::atomic<bool> m_ended{false};
  std::thread m_thread;
};

// What the server sends until it closes, waiting at most `limit`; nothing when it stays open.
std::optional<std::string> read_to_close(int fd, std::chrono::milliseconds limit) {
  // The deadline covers the whole exchange, not one read, so a server that trickles bytes cannot
  // extend it. An empty string means closed without an answer, while nullopt means still open at
  // the deadline or a failed poll.
  std::string out;
  for (auto deadline = Clock::now() + limit;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return std::nullopt;
    char buf[64];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void send_text(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

TEST(ServeConnections, ASilentConnectionHoldsUpNobodyElse) {
  LineServer server({.max_open = 4, .limit = 10s});
  // Connected first and never written to, so a loop that served connections one after another
  // would get stuck on it and the talker would miss its 5 s.
  int silent = server.connect();
  int talker = server.connect();
  auto started = Clock::now();
  send_text(talker, "hello\n");
  EXPECT_EQ(read_to_close(talker, 5s), "ok\n");
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(server.lines(), std::vector<std::string>{"hello\n"});
  EXPECT_EQ(server.dropped(), 0);
  ::close(silent);
  ::close(talker);
}

TEST(ServeConnections, AMessageMayArriveInPiecesAndAPeerMayGiveUp) {
  // Reading two bytes at a time splits even "abc" over several reads, and the pause makes the two
  // sends likely to arrive separately. The handler must still see one whole line.
  LineServer server({.max_open = 4, .limit = 10s, .read_size = 2});
  int fd = server.connect();
  send_text(fd, "abc");
  std::this_thread::sleep_for(50ms);
  send_text(fd, "de\n");
  EXPECT_EQ(read_to_close(fd, 5s), "ok\n");
  EXPECT_EQ(server.lines(), std::vector<std::string>{"abcde\n"});
  ::close(fd);

  int quitter = server.connect();
  send_text(quitter, "half");
  ::shutdown(quitter, SHUT_WR);
  // Only the sending side was shut down, so the client can still read and sees the server close
  // without an answer.
  EXPECT_EQ(read_to_close(quitter, 5s), "");
  EXPECT_EQ(server.closed_early(), std::vector<std::string>{"half"});
  ::close(quitter);
}

TEST(ServeConnections, DropsAConnectionAtItsLimitAndTheOldestWhenFull) {
  {
    // The inner scope ends this server before the next one starts.
    LineServer server({.max_open = 4, .limit = 200ms});
    int slow = server.connect();
    EXPECT_EQ(read_to_close(slow, 5s), "");  // closed by the server, unanswered
    EXPECT_EQ(server.dropped(), 1);
    ::close(slow);
  }
  // With two places and three clients, the first must go. Its own limit is 10 s and the read below
  // waits at most 5 s, so a close seen there cannot be the time limit.
  LineServer server({.max_open = 2, .limit = 10s});
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) fds.push_back(server.connect());
  // The third one takes the place of the first long before the first's limit.
  EXPECT_EQ(read_to_close(fds[0], 5s), "");
  EXPECT_EQ(server.dropped(), 1);
  send_text(fds[2], "newest\n");
  EXPECT_EQ(read_to_close(fds[2], 5s), "ok\n");
  for (int fd : fds) ::close(fd);
}

TEST(ServeConnections, AHandlerCanEndServing) {
  LineServer server({.max_open = 4, .limit = 10s});
  int silent = server.connect();
  int fd = server.connect();
  send_text(fd, "stop\n");
  EXPECT_EQ(read_to_close(fd, 5s), "ok\n");
  EXPECT_EQ(read_to_close(silent, 5s), "");  // every open connection is closed on the way out
  // The client can see its socket close before the serving thread has set its flag, so the flag is
  // polled for up to 5 s.
  for (auto deadline = Clock::now() + 5s; !server.ended() && Clock::now() < deadline;) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(server.ended());
  ::close(fd);
  ::close(silent);
}

}  // namespace
