#pragma once
// Test support: collects samples and one failure from capture callbacks; every wait is bounded.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform_pulse/record_stream.hpp"
#include "pulse_testing/private_pulse.hpp"

namespace pulse_testing {

class SampleRecorder {
 public:
  void add(std::span<const float> s) {
    std::lock_guard lock(m_);
    samples_.insert(samples_.end(), s.begin(), s.end());
    ++fragments_;
    cv_.notify_all();
  }
  void fail(std::string text, int code = 0) {
    std::lock_guard lock(m_);
    if (!failure_) failure_ = platform_pulse::PulseError{code, std::move(text)};
    ++failures_;
    cv_.notify_all();
  }
  platform_pulse::RecordCallbacks callbacks() {
    return {[this](std::span<const float> s) { add(s); },
            [this](const platform_pulse::PulseError& e) { fail(e.text, e.code); }};
  }
  bool wait_samples(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return samples_.size() >= n; });
  }
  std::optional<platform_pulse::PulseError> wait_failure(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return failure_.has_value(); });
    return failure_;
  }
  // Waits until the last `window` frames of `channel` hold `hz` with at least `min_power` (see
  // tone_power); a tone's start depends on when the player got going, so tests wait for it.
  bool wait_for_tone(unsigned channels, unsigned channel, unsigned rate, double hz,
                     std::chrono::milliseconds limit, double min_power = 0.03, size_t window = 4800) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] {
      if (samples_.size() < window * channels) return false;
      const auto tail = channel_of(std::span(samples_).last(window * channels), channels, channel);
      return tone_power(tail, rate, hz) >= min_power;
    });
  }
  std::vector<float> samples() {
    std::lock_guard lock(m_);
    return samples_;
  }
  size_t fragments() {
    std::lock_guard lock(m_);
    return fragments_;
  }
  int failures() {
    std::lock_guard lock(m_);
    return failures_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<float> samples_;
  size_t fragments_ = 0;
  int failures_ = 0;
  std::optional<platform_pulse::PulseError> failure_;
};

}  // namespace pulse_testing
