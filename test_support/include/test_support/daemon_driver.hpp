#pragma once
// The audio daemon program driven over its pipes as the desktop app drives it: command frames in,
// event frames out (recorded by a reader thread as they come), its log collected. The process is
// killed and reaped when the driver goes. Every wait is bounded.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "process/child.hpp"

namespace test_support {

struct DaemonOptions {
  // On top of this process's environment, from which every SVC_ variable is dropped first.
  std::map<std::string, std::string> env;
  // The daemon's standard error is also copied here as it comes.
  std::optional<std::filesystem::path> log_file;
};

class DaemonDriver {
 public:
  static base::Result<std::unique_ptr<DaemonDriver>> start(const std::filesystem::path& program,
                                                           DaemonOptions options = {});
  ~DaemonDriver();
  DaemonDriver(const DaemonDriver&) = delete;
  DaemonDriver& operator=(const DaemonDriver&) = delete;

  int pid() const { return m_child.pid(); }

  // One command frame; false when the daemon's input is gone.
  bool send(std::string_view command_json);
  bool send_json(const base::Json& command) { return send(command.dump()); }
  // Bytes as they are, for malformed frames.
  bool write_raw(std::string_view bytes);
  // As a parent that stops writing, or stops reading.
  void close_stdin();
  void close_stdout();

  // The events in the order they came, each as its JSON text; a cursor walks them:
  // the next event after the cursor (nothing after `limit` or at the end of the output).
  std::optional<std::string> next_event(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Moves the cursor past the first event that contains `piece`; false after `limit`.
  bool wait_for_event(std::string_view piece, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Without the cursor: the first event from index `after` on for which `match` holds.
  std::optional<base::Json> wait_event(const std::function<bool(const base::Json&)>& match,
                                       std::chrono::milliseconds limit, std::size_t after = 0);
  // Shorthand: an event of `type` whose fields include every field of `fields`.
  std::optional<base::Json> wait_event(std::string_view type, const base::Json& fields, std::chrono::milliseconds limit,
                                       std::size_t after = 0);
  std::vector<base::Json> events();
  std::size_t event_count();

  // The daemon's standard error so far.
  std::string log();
  // Waits until the log holds `piece`; false after `limit`.
  bool wait_log(std::string_view piece, std::chrono::milliseconds limit);

  // The exit status once the daemon has ended within `limit`: its code, or 128 + the signal. Its
  // log is then complete.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Closes standard input (the daemon's way to end) and waits for the exit.
  std::optional<int> finish(std::chrono::milliseconds limit);

 private:
  DaemonDriver() = default;
  void read_output();

  process::Child m_child;
  std::optional<std::filesystem::path> m_log_file;
  process::Fd m_wake_read, m_wake_write;  // wakes the reader to give up standard output
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_events;
  std::string m_log;
  std::size_t m_cursor = 0;
  bool m_output_ended = false;
  bool m_log_ended = false;
  std::thread m_reader;
};

// "NAME=value" texts as DaemonOptions::env takes them.
std::map<std::string, std::string> env_map(const std::vector<std::string>& texts);

// Whether `event` has every field of `fields` with an equal value.
bool has_fields(const base::Json& event, const base::Json& fields);

// CPU time (user + system) a process has used so far; nothing when it is gone.
std::optional<std::chrono::microseconds> process_cpu_time(int pid);

}  // namespace test_support
