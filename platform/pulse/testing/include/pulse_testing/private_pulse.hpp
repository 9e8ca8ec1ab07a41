#pragma once
// Test support: a PulseAudio server of the test's own (temporary runtime folder, stopped by its pid),
// with the same devices as the shared desktop, plus tone files and tone detection.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace pulse_testing {

// Runs argv with `env` added to ours, waits at most `limit`; returns the exit status (-1 when it
// was killed for taking too long or could not start).
// Waits at most `limit` for the child to end and reaps it: its exit status (128 + signal when
// killed), -1 when it is not our child, nothing when it is still running.
std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds limit);

int run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// A started child process, killed and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Waits at most `limit` for the child to end; its exit status, or nothing when still running.
  std::optional<int> wait_for(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class PrivatePulse {
 public:
  // Devices as scripts/desktop-env makes them: speakers (default sink, 48 kHz stereo), micfeed
  // (48 kHz mono) -> testmic (default source), micfeed44 (44.1 kHz stereo) -> testmic44.
  PrivatePulse();
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  bool running() const { return pid_ > 0; }
  // "unix:<runtime>/pulse/native": pass to the code under test.
  std::string server() const;
  // PULSE_SERVER and HOME for child processes that must talk to this server.
  std::vector<std::string> env() const;
  // pactl against this server; its exit status.
  int pactl(const std::vector<std::string>& args) const;
  std::string pactl_output(const std::vector<std::string>& args) const;

  // Unloads the module whose arguments contain `needle` (e.g. "source_name=testmic ").
  bool unload_module_with(const std::string& needle) const;
  // Plays `seconds` of a sine of `hz` (after `silence` seconds) into `sink` with paplay.
  std::unique_ptr<ChildProcess> play_tone(const std::string& sink, unsigned rate, unsigned channels,
                                          double hz, double seconds, double silence = 0) const;

  void stop();   // SIGTERM by pid, SIGKILL after 5 s
  bool start();  // a fresh server on the same socket; false when it did not come up in 10 s

  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  test_support::TempDir dir_;
  pid_t pid_ = -1;
};

// A WAV file (16-bit PCM) holding `seconds` of a sine of `hz` on every channel, after `silence`
// seconds of silence.
void write_tone_wav(const std::filesystem::path& path, unsigned rate, unsigned channels, double hz,
                    double seconds, double amplitude = 0.5, double silence = 0.0);

// Relative power of `hz` in `samples` (Goertzel), normalised so that a full-scale sine gives about
// 0.25 and silence 0.
double tone_power(std::span<const float> samples, unsigned rate, double hz);

// Every `channels`-th sample starting at `channel`.
std::vector<float> channel_of(std::span<const float> interleaved, unsigned channels, unsigned channel);

}  // namespace pulse_testing
