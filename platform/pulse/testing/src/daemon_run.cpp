/*
 * Runs the daemon with pipes on its standard input and output and exchanges length-prefixed JSON
 * frames with it. Commands are written on the caller's thread, while a reader thread appends
 * incoming events to a list that never shrinks; wait_event searches that list under the mutex and
 * sleeps until a match, the time limit or the end of the output. Closing the input is the request
 * to exit, and the destructor kills a daemon that does not follow it.
 */
#include "pulse_testing/daemon_run.hpp"
#include "pulse_testing/private_pulse.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace pulse_testing {

namespace {

std::vector<std::string> with_env(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  auto key = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    // An entry in extra replaces the inherited one with the same name: HOME=/tmp/x removes
    // HOME=/root, so the child does not see two values.
    for (const auto& x : extra) replaced = replaced || key(x) == key(kv);
    if (!replaced) out.push_back(std::move(kv));
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

bool read_exact(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    // A pipe may return fewer bytes than asked for, hence the loop. End of input counts as
    // failure, even in the middle of a frame.
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

bool write_all(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t put = write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= size_t(put);
  }
  return true;
}


}  // namespace

bool has_fields(const nlohmann::json& event, const nlohmann::json& fields) {
  if (!event.is_object()) return false;
  for (const auto& [key, value] : fields.items()) {
    // Fields that are not asked for are ignored, so an empty set of fields matches any object.
    if (!event.contains(key) || event[key] != value) return false;
  }
  return true;
}

DaemonRun::DaemonRun(const std::filesystem::path& binary, const std::vector<std::string>& env,
                     std::filesystem::path log)
    : log_(std::move(log)) {
  // A daemon that died must fail send(), not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // Close-on-exec keeps the daemon from inheriting our pipe ends. With a copy of the write end of
  // its own input it would never see that input close, and finish() relies on that.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  // envs and path must live until the spawn call returns, because envp and argv only point into
  // their strings.
  const auto envs = with_env(env);
  std::vector<char*> envp;
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string path = binary.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies of these ends. If we kept the write end of its output open, the
  // reader would never see the end of the output.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return;
  }
  // Set only after a successful spawn, so running() is false after an earlier return.
  pid_ = pid;
  in_fd_ = in[1];
  out_fd_ = out[0];
  reader_ = std::thread([this] { read_events(); });
}

DaemonRun::~DaemonRun() {
  if (pid_ > 0 && !finish(std::chrono::seconds(5))) {
    kill(pid_, SIGKILL);
    wait_pid(pid_, std::chrono::seconds(5));
  }
  if (in_fd_ >= 0) close(in_fd_);
  // The daemon is gone by now, which closes its output and ends the reader. The join comes before
  // the close of out_fd_, which the reader uses.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
}

bool DaemonRun::send(const nlohmann::json& command) {
  if (in_fd_ < 0) return false;
  const std::string body = command.dump();
  const uint32_t n = uint32_t(body.size());
  // The length goes out lowest byte first: 300 bytes become 44, 1, 0, 0.
  const unsigned char len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  return write_all(in_fd_, len, 4) && write_all(in_fd_, body.data(), body.size());
}

void DaemonRun::read_events() {
  for (;;) {
    unsigned char len[4];
    if (!read_exact(out_fd_, len, 4)) break;
    const uint32_t n = len[0] | len[1] << 8 | len[2] << 16 | uint32_t(len[3]) << 24;
    // A length above 1 MiB ends the reading, as the start of the next frame could not be found
    // without taking in this body.
    if (n > (1u << 20)) break;
    std::string body(n, '\0');
    if (!read_exact(out_fd_, body.data(), n)) break;
    std::lock_guard lock(m_);
    // Parsing does not throw here. Malformed JSON is stored as a discarded value, which still
    // counts as an event but is not an object and so fails has_fields.
    events_.push_back(nlohmann::json::parse(body, nullptr, false));
    cv_.notify_all();
  }
  std::lock_guard lock(m_);
  // Reached on every way out of the loop, so waiters give up at once and do not sit out their
  // limit.
  out_closed_ = true;
  cv_.notify_all();
}

std::optional<nlohmann::json> DaemonRun::wait_event(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds limit,
    size_t after) {
  std::unique_lock lock(m_);
  std::optional<nlohmann::json> found;
  // Each wake-up searches again from after. To skip older events, take event_count() before
  // sending: a count of 5 starts at events_[5]. match runs with the mutex held, so it must not
  // call back into events() or event_count().
  cv_.wait_for(lock, limit, [&] {
    for (size_t i = after; i < events_.size(); ++i) {
      if (match(events_[i])) {
        found = events_[i];
        return true;
      }
    }
    return out_closed_;
  });
  return found;
}

std::optional<nlohmann::json> DaemonRun::wait_event(const std::string& type, const nlohmann::json& fields,
                                                    std::chrono::milliseconds limit, size_t after) {
  return wait_event(
      [&](const nlohmann::json& e) {
        return e.is_object() && e.value("type", "") == type && has_fields(e, fields);
      },
      limit, after);
}

std::vector<nlohmann::json> DaemonRun::events() {
  std::lock_guard lock(m_);
  return events_;
}

size_t DaemonRun::event_count() {
  std::lock_guard lock(m_);
  return events_.size();
}

std::string DaemonRun::log() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<int> DaemonRun::finish(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
  auto status = wait_pid(pid_, limit);
  // On a timeout pid_ is kept, so finish() can be called again and the destructor can still kill
  // the process. After a reaped exit further calls return -1.
  if (status) pid_ = -1;
  return status;
}

std::optional<std::chrono::microseconds> process_cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // Fields after the command name (which may hold spaces) start after the last ')'.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The text starts at field 3 of the stat line; 14 and 15 are user and system time in clock
  // ticks. At 100 ticks per second, 250 ticks come to 2500000 us.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  return std::chrono::microseconds((utime + stime) * 1000000ULL / ticks);
}

}  // namespace pulse_testing
