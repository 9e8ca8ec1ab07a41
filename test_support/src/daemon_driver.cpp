/*
 * Runs a daemon program as a child process for tests. start() spawns it and launches one reader
 * thread, which cuts the child's stdout into framed events and collects its stderr as a log. Both
 * live under m_mutex, and the reader signals m_changed after each read, so calls that wait for
 * events or log text sleep on that condition. next_event() takes events in turn through m_cursor,
 * while wait_event() searches them without taking any. The destructor kills a child that still
 * runs and joins the reader.
 */
#include "test_support/daemon_driver.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/frame.hpp"
#include "process/fd.hpp"

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// An inherited SVC_ variable is dropped unless the test sets it, so settings of the developer's
// shell do not reach the daemon. Inherited names found in extra are skipped too, which avoids two
// entries for one name.
process::EnvList daemon_env(const std::map<std::string, std::string>& extra) {
  process::EnvList env;
  for (auto& [name, value] : process::current_environment())
    if (!name.starts_with("SVC_") && !extra.contains(name)) env.emplace_back(name, value);
  for (const auto& [name, value] : extra) env.emplace_back(name, value);
  return env;
}

base::Json parse(const std::string& text) { return base::Json::parse(text, nullptr, false); }

}  // namespace

// Splits at the first '=', so "A=b=c" gives A the value "b=c". Texts without '=' are skipped and a
// later duplicate wins.
std::map<std::string, std::string> env_map(const std::vector<std::string>& texts) {
  std::map<std::string, std::string> out;
  for (const auto& t : texts)
    if (const auto eq = t.find('='); eq != std::string::npos) out[t.substr(0, eq)] = t.substr(eq + 1);
  return out;
}

// A subset match: keys of the event that fields does not name are ignored, and empty fields match
// any object.
bool has_fields(const base::Json& event, const base::Json& fields) {
  if (!event.is_object()) return false;
  for (const auto& [key, value] : fields.items())
    if (!event.contains(key) || event[key] != value) return false;
  return true;
}

base::Result<std::unique_ptr<DaemonDriver>> DaemonDriver::start(const std::filesystem::path& program,
                                                                DaemonOptions options) {
  // A daemon that died must fail send(), not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<DaemonDriver> d(new DaemonDriver());
  auto wake = process::make_pipe();
  if (!wake) return std::unexpected("pipe: " + wake.error());
  d->m_wake_read = std::move(wake->read);
  d->m_wake_write = std::move(wake->write);
  process::SpawnSpec spec;
  spec.program = program.string();
  spec.env_base = daemon_env(options.env);
  auto child = process::spawn(spec);
  if (!child) return std::unexpected("cannot start " + program.string() + ": " + child.error());
  d->m_child = std::move(*child);
  d->m_log_file = std::move(options.log_file);
  // Emptied before the reader starts, because the reader only appends.
  if (d->m_log_file) std::ofstream(*d->m_log_file, std::ios::trunc);
  // The raw pointer stays good when the unique_ptr is moved, and the destructor joins the thread
  // before the object goes.
  d->m_reader = std::thread([raw = d.get()] { raw->read_output(); });
  return d;
}

DaemonDriver::~DaemonDriver() {
  close_stdin();
  // Killing the child closes its pipe ends, which lets read_output() meet the end of both streams
  // and the join below return.
  if (m_child.pid() > 0 && !m_child.reaped()) {
    (void)m_child.kill(SIGKILL);
    (void)m_child.wait();
  }
  if (m_reader.joinable()) m_reader.join();
}

void DaemonDriver::read_output() {
  base::FrameReader frames;
  const int out = m_child.stdout_pipe->get();
  const int err = m_child.stderr_pipe->get();
  pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {m_wake_read.get(), POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents) {  // the test closed the daemon's output
      // poll() skips negative descriptors. The wake byte is never read, so its slot must go too,
      // or poll() would return at once on every round.
      fds[0].fd = -1;
      fds[2].fd = -1;
    }
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // A hang-up is read like data, so bytes still in the pipe are taken before read() reports
      // the end with 0.
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      std::lock_guard lock(m_mutex);
      if (n <= 0) {
        fds[i].fd = -1;
        if (i == 1) m_log_ended = true;
      } else if (i == 0) {
        frames.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        while (auto body = frames.next()) {
          if (!*body) break;
          m_events.emplace_back(**body);
        }
      } else {
        m_log.append(buf, static_cast<std::size_t>(n));
        if (m_log_file) std::ofstream(*m_log_file, std::ios::app).write(buf, n);
      }
      m_changed.notify_all();
    }
    if (fds[0].fd < 0) {
      std::lock_guard lock(m_mutex);
      // The loop goes on for stderr, so the flag makes this happen once. The thread that polls the
      // pipe also closes it, so the descriptor does not vanish during poll().
      if (!m_output_ended) {
        m_output_ended = true;
        m_child.stdout_pipe.reset();
        m_changed.notify_all();
      }
    }
  }
}

bool DaemonDriver::send(std::string_view command_json) { return write_raw(base::encode_frame(command_json)); }

bool DaemonDriver::write_raw(std::string_view bytes) {
  if (!m_child.stdin_pipe) return false;
  return process::write_all(m_child.stdin_pipe->get(), std::as_bytes(std::span(bytes.data(), bytes.size())))
      .has_value();
}

void DaemonDriver::close_stdin() { m_child.stdin_pipe.reset(); }

// Asks the reader to close the pipe and returns only when it has, so a later write by the daemon
// finds no reader. There is no time limit.
void DaemonDriver::close_stdout() {
  const char one = 1;
  (void)!::write(m_wake_write.get(), &one, 1);
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [this] { return m_output_ended; });
}

std::optional<std::string> DaemonDriver::next_event(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  if (!m_changed.wait_for(lock, limit, [this] { return m_cursor < m_events.size() || m_output_ended; }))
    return std::nullopt;
  if (m_cursor >= m_events.size()) return std::nullopt;
  return m_events[m_cursor++];
}

// Takes and drops the events before the match. All rounds share one deadline, so a stream of other
// events cannot stretch the limit.
bool DaemonDriver::wait_for_event(std::string_view piece, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    auto event = next_event(left);
    if (!event) return false;
    if (event->find(piece) != std::string::npos) return true;
  }
}

// Looks from index after onwards and leaves m_cursor alone. checked survives between wake-ups, so
// no event is parsed twice in one call. match runs with m_mutex held and must not call methods
// that lock it.
std::optional<base::Json> DaemonDriver::wait_event(const std::function<bool(const base::Json&)>& match,
                                                   std::chrono::milliseconds limit, std::size_t after) {
  std::unique_lock lock(m_mutex);
  std::optional<base::Json> found;
  std::size_t checked = after;
  m_changed.wait_for(lock, limit, [&] {
    for (; checked < m_events.size(); ++checked) {
      auto event = parse(m_events[checked]);
      if (match(event)) {
        found = std::move(event);
        return true;
      }
    }
    return m_output_ended;
  });
  return found;
}

std::optional<base::Json> DaemonDriver::wait_event(std::string_view type, const base::Json& fields,
                                                   std::chrono::milliseconds limit, std::size_t after) {
  return wait_event(
      [&](const base::Json& e) { return e.is_object() && e.value("type", "") == type && has_fields(e, fields); }, limit,
      after);
}

std::vector<base::Json> DaemonDriver::events() {
  std::lock_guard lock(m_mutex);
  std::vector<base::Json> out;
  out.reserve(m_events.size());
  for (const auto& e : m_events) out.push_back(parse(e));
  return out;
}

std::size_t DaemonDriver::event_count() {
  std::lock_guard lock(m_mutex);
  return m_events.size();
}

std::string DaemonDriver::log() {
  std::lock_guard lock(m_mutex);
  return m_log;
}

bool DaemonDriver::wait_log(std::string_view piece, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return m_log.find(piece) != std::string::npos; });
}

std::optional<int> DaemonDriver::wait_exit(std::chrono::milliseconds limit) {
  auto status = m_child.wait_for(limit, std::chrono::milliseconds(5));
  if (!status || !*status) return std::nullopt;
  std::unique_lock lock(m_mutex);
  // The child may be gone before its last stderr bytes are read; this gives the reader up to 2 s
  // to collect them for log().
  m_changed.wait_for(lock, std::chrono::seconds(2), [this] { return m_log_ended; });
  const auto& s = **status;
  // A death by signal is told as shells do: SIGKILL, 9, gives 137.
  return s.code >= 0 ? s.code : 128 + s.signal;
}

std::optional<int> DaemonDriver::finish(std::chrono::milliseconds limit) {
  close_stdin();
  return wait_exit(limit);
}

std::optional<std::chrono::microseconds> process_cpu_time(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The fields after the command name (which may hold spaces) start after the last ')'.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Counting starts at 3 because the process id and the name are fields 1 and 2; utime is 14 and
  // stime 15, both in clock ticks.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return std::chrono::microseconds((utime + stime) * 1000000ULL / static_cast<unsigned long long>(ticks));
}

}  // namespace test_support
