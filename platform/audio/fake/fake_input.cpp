/*
 * A scripted microphone for running capture code without a device. The host answers device queries
 * from its script and records each build attempt; a stream it builds plays the script's steps on
 * its own thread once play is called. Streams share the host's live counter and its mutex, so the
 * host must outlive them.
 */
#include "platform_audio/fake_audio.hpp"

#include <condition_variable>
#include <thread>

#include "pace.hpp"

namespace platform_audio::fake {

namespace {

// Sleeps until `when` or a stop is requested; false when stopped.
bool sleep_until_or_stop(std::stop_token st, std::mutex& m, std::condition_variable_any& cv,
                         std::chrono::steady_clock::time_point when) {
  std::unique_lock lk(m);
  // The predicate is constantly false, so the wait ends only at the deadline or on a stop. Both
  // return false, and the stop check tells them apart.
  return !cv.wait_until(lk, st, when, [] { return false; }) && !st.stop_requested();
}

class FakeInputStream final : public InputStream {
 public:
  FakeInputStream(std::vector<MicStep> steps, DataCallback on_data, ErrorCallback on_error,
                  std::optional<std::string> play_error, std::shared_ptr<int> live, std::mutex& live_m)
      : steps_(std::move(steps)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        play_error_(std::move(play_error)),
        live_(std::move(live)),
        live_m_(live_m) {
    // The count covers built streams, not just playing ones: it rises here, before any play.
    std::lock_guard lk(live_m_);
    ++*live_;
  }
  ~FakeInputStream() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      // Joined before the members go, so no callback runs after destruction. A callback must not
      // destroy its own stream, as a thread cannot join itself.
      thread_.join();
    }
    std::lock_guard lk(live_m_);
    --*live_;
  }

  std::expected<void, std::string> play() override {
    if (play_error_) return std::unexpected(*play_error_);
    // A repeated play is a no-op; the script does not start over.
    if (thread_.joinable()) return {};
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
    return {};
  }

 private:
  void run(std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    // Deadlines, not relative sleeps: a device delivers at its own clock's pace, and relative
    // sleeps would drift behind it by the wake-up latency of every step.
    auto next = next_whole_wall_ms();
    for (const auto& step : steps_) {
      // A repeat of 0 loops until the stream is destroyed, so steps after it are not reached.
      for (std::uint32_t i = 0; step.repeat == 0 || i < step.repeat; ++i) {
        // Counted from the previous deadline, not from now: with a 10 ms interval, a wake-up 2 ms
        // late leaves 8 ms until the next one.
        next += step.interval;
        if (!sleep_until_or_stop(st, m, cv, next)) return;
        // An error step replaces the samples for that tick but does not end the stream; the script
        // goes on.
        if (step.error) on_error_(*step.error);
        else on_data_(step.samples);
      }
    }
  }

  std::vector<MicStep> steps_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::optional<std::string> play_error_;
  std::shared_ptr<int> live_;
  std::mutex& live_m_;
  std::jthread thread_;
};

}  // namespace

FakeAudioInputHost::FakeAudioInputHost(MicScript script) : script_(std::move(script)) {}
FakeAudioInputHost::~FakeAudioInputHost() = default;

// The pointer leads into script_, so it is good only while the host lives and its device list is
// unchanged. With duplicate ids the first entry wins.
const FakeInputDevice* FakeAudioInputHost::find(const InputDevice& d) const {
  for (const auto& dev : script_.devices)
    if (dev.id == d.id) return &dev;
  return nullptr;
}

std::optional<InputDevice> FakeAudioInputHost::default_input_device() {
  if (!script_.default_device) return std::nullopt;
  return InputDevice{*script_.default_device};
}

std::expected<std::vector<DeviceListing>, std::string> FakeAudioInputHost::list_devices() {
  if (script_.list_error) return std::unexpected(*script_.list_error);
  std::vector<DeviceListing> out;
  for (const auto& d : script_.devices) out.push_back({InputDevice{d.id}, d.supports_input});
  return out;
}

std::expected<std::string, std::string> FakeAudioInputHost::device_name(const InputDevice& device) {
  const auto* d = find(device);
  if (!d) return std::unexpected(std::string(device_error::not_available));
  if (!d->name) return std::unexpected(std::string(device_error::backend_prefix) + "name unreadable");
  return *d->name;
}

std::expected<std::vector<InputConfigRange>, std::string> FakeAudioInputHost::supported_input_configs(
    const InputDevice& device) {
  const auto* d = find(device);
  if (!d) return std::unexpected(std::string(device_error::not_available));
  if (d->configs_error) return std::unexpected(*d->configs_error);
  return d->configs;
}

std::expected<std::unique_ptr<InputStream>, std::string> FakeAudioInputHost::build_input_stream(
    const InputDevice& device, const StreamRequest& request, DataCallback on_data, ErrorCallback on_error) {
  // Blocks the caller, like a slow driver, and does so before taking m_, so builds() and
  // live_streams() still answer meanwhile.
  if (script_.build_delay.count() > 0) std::this_thread::sleep_for(script_.build_delay);
  const auto* d = find(device);
  std::optional<std::string> rejected;
  if (!d) rejected = device_error::not_available;
  else if (d->reject) rejected = d->reject(request);
  {
    std::lock_guard lk(m_);
    // Rejected attempts are recorded too, with the last field false.
    builds_.push_back({device.id, request, !rejected});
  }
  if (rejected) return std::unexpected(*rejected);
  // Must run after the lock above is released: the stream's constructor locks the same m_, and a
  // std::mutex cannot be locked twice by one thread.
  return std::make_unique<FakeInputStream>(script_.steps, std::move(on_data), std::move(on_error), d->play_error, live_,
                                           m_);
}

std::vector<FakeAudioInputHost::BuildRecord> FakeAudioInputHost::builds() const {
  std::lock_guard lk(m_);
  return builds_;
}

int FakeAudioInputHost::live_streams() const {
  std::lock_guard lk(m_);
  return *live_;
}

MicScript steady_mic(float level, milliseconds interval) {
  MicScript s;
  s.devices.push_back({.id = "fake-mic", .name = "Fake Mic", .configs = {{1, 48000, 48000}}});
  s.default_device = "fake-mic";
  // 48 samples per millisecond is 48000 per second, as in the config above; a 10 ms interval gives
  // 480 samples.
  const auto n = static_cast<std::size_t>(48 * interval.count());
  s.steps.push_back({.samples = std::vector<float>(n, level), .interval = interval, .repeat = 0});
  return s;
}

}  // namespace platform_audio::fake
