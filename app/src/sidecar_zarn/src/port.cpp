/*
 * Answers who listens on a local TCP port, and clears the port of a stale engine before a new
 * launch. The lookup goes through procfs in two steps: the port gives socket inodes, then the
 * inodes give the pids whose descriptor tables hold them. Ownership follows parent links from
 * those pids up to a given root. Freeing the port takes another path: lsof names the holder, which
 * is signalled only after its name is checked. No state is kept between calls, so an answer is a
 * snapshot that can be outdated once it returns.
 */
#include "sidecar_zarn/port.hpp"

#include <arpa/inet.h>
#include <charconv>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "base/debug_quote.hpp"
#include "process/child.hpp"
#include "process/fd.hpp"
#include "sidecar/text.hpp"

namespace sidecar_zarn {
namespace {

using namespace std::chrono_literals;
using sidecar::log_line;

// A file that cannot be opened reads as an empty string, which covers a process that vanishes
// between being listed and being read.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trim(std::string s) {
  auto space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); };
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && space(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

// Socket inodes listening on the port: /proc/net/tcp{,6} rows in state 0A.
std::set<unsigned long> listening_inodes(std::uint16_t port) {
  std::set<unsigned long> inodes;
  for (auto table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream rows(read_file(table));
    std::string line;
    std::getline(rows, line);  // header
    while (std::getline(rows, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      // The port is the hex number after the last colon, so port 8080 is found as 1F90.
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      inodes.insert(std::stoul(inode));
    }
  }
  return inodes;
}

std::optional<int> parse_pid(std::string_view text) {
  int pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be one positive number: "123" passes, while "12a", "0" and an empty string
  // do not. This also filters entries such as "self" out of the /proc listing.
  if (ec != std::errc{} || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

bool tcp_ping(std::uint16_t port) {
  process::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  // An attempt still pending after 200 ms counts as no listener, which bounds the time a caller
  // can be held up.
  if (::poll(&p, 1, 200) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // Becoming writable only means the attempt is over. SO_ERROR tells how it went: 0 for a
  // connection, ECONNREFUSED for a refusal.
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

std::vector<int> listener_pids(std::uint16_t port) {
  auto inodes = listening_inodes(port);
  std::vector<int> pids;
  if (inodes.empty()) return pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (auto* entry = ::readdir(proc)) {
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    std::string fd_dir = "/proc/" + std::to_string(*pid) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // A process that has just ended, or whose descriptors this user may not list, is passed over,
    // so its sockets do not show up in the result.
    if (!fds) continue;
    bool holds = false;
    while (auto* fd = ::readdir(fds)) {
      char target[64] = {};
      auto n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view link(target, static_cast<std::size_t>(n));
      if (!link.starts_with("socket:[")) continue;
      // For "socket:[12345]", 14 characters long, this takes 14 - 9 = 5 characters from offset 8,
      // giving "12345" without the closing bracket.
      auto inode = std::stoul(std::string(link.substr(8, link.size() - 9)));
      if (inodes.contains(inode)) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (holds) pids.push_back(*pid);
  }
  ::closedir(proc);
  return pids;
}

std::optional<int> parent_pid(int pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain spaces or ')', so only the last
  // ')' is a reliable anchor. In "42 (a) b) S 7" the text after it yields state S and parent 7.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  int ppid = 0;
  rest >> state >> ppid;
  return ppid > 0 ? std::optional(ppid) : std::nullopt;
}

// True only if there is at least one visible listener and each of them is `root` or descends from
// it; one foreign listener makes the answer false. The climb stops after 64 steps, so parent links
// that change during the walk cannot keep it going.
bool port_owned_by(std::uint16_t port, int root) {
  if (root <= 0) return false;
  auto pids = listener_pids(port);
  if (pids.empty()) return false;
  for (int pid : pids) {
    int at = pid;
    for (int depth = 0; at != root && depth < 64; ++depth) {
      auto up = parent_pid(at);
      if (!up) return false;
      at = *up;
    }
    if (at != root) return false;
  }
  return true;
}

void free_port(std::uint16_t port) {
  if (!tcp_ping(port)) return;
  auto p = std::to_string(port);
  auto lsof = process::run_capture("lsof", {"-nP", "-sTCP:LISTEN", "-t", "-iTCP:" + p});
  std::optional<int> pid;
  // lsof prints one pid per line; only the first is considered.
  if (lsof && lsof->status.code == 0) pid = parse_pid(trim(lsof->out.substr(0, lsof->out.find('\n'))));
  if (!pid) {
    log_line("[zarn-sidecar] port " + p + " in use but lsof returned no PID; letting spawn fail for diagnosis");
    return;
  }
  // The pidfd is taken before the name is read, so both signals reach the process whose name was
  // checked even if the pid is reused meanwhile.
  process::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  auto name = trim(read_file("/proc/" + std::to_string(*pid) + "/comm"));
  // Only our own stale engine may be stopped: a name that merely contains "bun" (a user's
  // "bundler", "ubuntu-…") is somebody else's program.
  if (name != "bun") {
    log_line("[zarn-sidecar] port " + p + " held by non-bun process pid=" + std::to_string(*pid) + " comm=" +
             base::debug_quoted(name) + "; NOT killing (would surprise user). Spawn will fail with EADDRINUSE.");
    return;
  }
  log_line("[zarn-sidecar] freeing stale bun on port " + p + " (pid=" + std::to_string(*pid) +
           ", comm=" + base::debug_quoted(name) + ")");
  auto send = [&](int sig) {
    if (pidfd) ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0);
  };
  send(SIGTERM);
  // Up to 20 probes, 100 ms apart, give the process about two seconds to close down. Success is
  // judged by the port no longer answering, not by the process having ended.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    if (!tcp_ping(port)) {
      log_line("[zarn-sidecar] port " + p + " freed after SIGTERM");
      return;
    }
  }
  log_line("[zarn-sidecar] SIGTERM ignored; sending SIGKILL to pid=" + std::to_string(*pid));
  send(SIGKILL);
}

}  // namespace sidecar_zarn
