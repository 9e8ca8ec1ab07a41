// Shared pieces of the capture tests: a session's worth of rings, stats and event channel, and a
// log capture.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "hud_audio/capture_stats.hpp"
#include "hud_audio/audio_config.hpp"
#include "hud_ipc/messages.hpp"
#include "hud_log/log.hpp"
#include "quern_core/channel.hpp"
#include "quern_core/pcm_frame.hpp"

namespace capture_test {

// Collects log lines while it lives. The lines are static and shared by all instances, so only one
// may exist at a time: a second would clear the lines of the first, and whichever ended first
// would remove the sink for both.
struct LogCapture {
  LogCapture() {
    {
      // The lock is released before the log is set up, because sink() takes the same non-recursive
      // mutex.
      std::lock_guard lk(m());
      lines().clear();
    }
    hud_log::init(hud_log::Filter{}, hud_log::Color::off);
    hud_log::set_sink(&sink);
  }
  ~LogCapture() { hud_log::set_sink(nullptr); }
  static int count(std::string_view piece) {
    std::lock_guard lk(m());
    int n = 0;
    // Counts lines, not occurrences: a line holding the piece twice adds one.
    for (const auto& l : lines()) n += l.find(piece) != std::string::npos;
    return n;
  }
  static std::string all() {
    std::lock_guard lk(m());
    std::string out;
    for (const auto& l : lines()) out += l;
    return out;
  }

 private:
  static std::mutex& m() {
    static std::mutex mm;
    return mm;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  // A static function handed over by address has no object to write to, which is why the lines are
  // static too.
  static void sink(std::string_view line) {
    std::lock_guard lk(m());
    lines().emplace_back(line);
  }
};

// The ring, counters and stop flag are shared pointers, so the test and a capture thread can hold
// the same ones.
struct SessionBits {
  std::shared_ptr<quern::SampleRing> ring = std::make_shared<quern::SampleRing>(hud_audio::kSampleRingCapacity);
  std::shared_ptr<hud_audio::CaptureStats> stats = std::make_shared<hud_audio::CaptureStats>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  quern::Sender<hud_ipc::Event> events;
  quern::Receiver<hud_ipc::Event> events_rx;

  SessionBits() {
    auto [tx, rx] = quern::make_channel<hud_ipc::Event>(256);
    events = std::move(tx);
    events_rx = std::move(rx);
  }
  std::vector<float> drain() {
    std::vector<float> out;
    while (auto v = ring->pop()) out.push_back(*v);
    return out;
  }
  // The next event as JSON, waiting at most 5 s; "" when none came.
  std::string next_event() {
    auto e = events_rx.blocking_receive_for(std::chrono::seconds(5));
    return e ? hud_ipc::encode_event(*e) : std::string();
  }
};

}  // namespace capture_test
