#pragma once
// Test and benchmark support: a playback stream that plays silence into a sink, and on request a
// burst of a sine, noting the wall-clock time at which the burst's first sample is played (the
// write time plus the stream's reported latency). Keeps about 10 ms queued so that time is tight.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform_pulse/pulse_loop.hpp"

namespace pulse_testing {

class TonePlayer {
 public:
  static std::expected<std::unique_ptr<TonePlayer>, std::string> start(const std::string& server,
                                                                       const std::string& sink,
                                                                       unsigned rate, unsigned channels);
  ~TonePlayer();

  // The next write starts a burst of `hz` lasting `length`.
  void burst(double hz, std::chrono::milliseconds length, double amplitude = 0.5);
  // Onset of every burst played so far, in microseconds since the Unix epoch.
  std::vector<int64_t> onsets_us();

 private:
  TonePlayer() = default;
  static void on_write(pa_stream* s, size_t nbytes, void* self);
  void fill(float* out, size_t frames, int64_t onset_us);

  std::unique_ptr<platform_pulse::PulseLoop> loop_;
  pa_stream* stream_ = nullptr;
  unsigned rate_ = 48000, channels_ = 1;
  std::mutex m_;
  double pending_hz_ = 0, amplitude_ = 0;
  size_t pending_frames_ = 0;
  double hz_ = 0;
  size_t left_ = 0, phase_ = 0;
  std::vector<int64_t> onsets_;
};

}  // namespace pulse_testing
