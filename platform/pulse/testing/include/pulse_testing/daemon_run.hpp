#pragma once
// Test support: the real audio daemon as a child process, spoken to over its standard input and
// output (4-byte little-endian length, then JSON), with its log in a file. Every wait is bounded.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace pulse_testing {

class DaemonRun {
 public:
  // Starts `binary` with `env` added to ours; its standard error goes to `log`.
  DaemonRun(const std::filesystem::path& binary, const std::vector<std::string>& env,
            std::filesystem::path log);
  ~DaemonRun();
  DaemonRun(const DaemonRun&) = delete;
  DaemonRun& operator=(const DaemonRun&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Writes one command frame; false when the pipe is gone.
  bool send(const nlohmann::json& command);

  // The first event (from the start, or after `after` events) for which `match` holds.
  std::optional<nlohmann::json> wait_event(const std::function<bool(const nlohmann::json&)>& match,
                                           std::chrono::milliseconds limit, size_t after = 0);
  // Shorthand: an event of `type` whose fields include every field of `fields`.
  std::optional<nlohmann::json> wait_event(const std::string& type, const nlohmann::json& fields,
                                           std::chrono::milliseconds limit, size_t after = 0);
  std::vector<nlohmann::json> events();
  size_t event_count();
  std::string log() const;

  // Closes standard input and waits at most `limit` for the exit; its status, or nothing.
  std::optional<int> finish(std::chrono::milliseconds limit);

 private:
  void read_events();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::filesystem::path log_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  bool out_closed_ = false;
  std::thread reader_;
};

// Whether `event` has every field of `fields` with an equal value.
bool has_fields(const nlohmann::json& event, const nlohmann::json& fields);

// CPU time (user + system) the process has used so far; nothing when it is gone.
std::optional<std::chrono::microseconds> process_cpu_time(pid_t pid);

}  // namespace pulse_testing
