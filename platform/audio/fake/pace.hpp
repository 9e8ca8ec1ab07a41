#pragma once
// Where a scripted stream starts its deadlines: on the next whole millisecond of the wall clock.
// Frames are stamped in whole wall-clock milliseconds, so a stream that delivers on those
// boundaries gets stamps that are exact to within the wake-up, which latency figures rely on.

#include <chrono>

namespace platform_audio::fake {

inline std::chrono::steady_clock::time_point next_whole_wall_ms() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::chrono::steady_clock::now() + std::chrono::microseconds(1000 - us % 1000);
}

}  // namespace platform_audio::fake
