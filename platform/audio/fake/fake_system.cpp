/*
 * A scripted system audio capture with failures on demand. Each start takes the next outcome from
 * the script and runs on a starter thread, which may hang, wait, report an error or complete with
 * a stream. The stream then plays the script's steps on a thread of its own until it is stopped,
 * dies or runs out of steps. Capture, starters and streams share one state block by shared_ptr, so
 * a stream may outlive the capture that made it.
 */
#include <condition_variable>
#include <thread>

#include "pace.hpp"
#include "platform_audio/fake_audio.hpp"

namespace platform_audio::fake {

struct FakeSystemAudioCapture::Shared {
  explicit Shared(SystemScript s) : script(std::move(s)) {}
  SystemScript script;
  std::mutex m;
  int starts = 0;
  int live = 0;
  std::vector<std::jthread> starters;  // completion threads, joined when the capture goes
};

namespace {

bool sleep_until_or_stop(std::stop_token st, std::chrono::steady_clock::time_point when) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  return !cv.wait_until(lk, st, when, [] { return false; }) && !st.stop_requested();
}

bool sleep_or_stop(std::stop_token st, milliseconds d) {
  return sleep_until_or_stop(st, std::chrono::steady_clock::now() + d);
}

class FakeSystemStream final : public SystemAudioStream {
 public:
  FakeSystemStream(std::shared_ptr<FakeSystemAudioCapture::Shared> sh, StartOutcome outcome,
                   SystemAudioDataCallback on_data, SystemAudioDiedCallback on_died);
  ~FakeSystemStream() override {
    // A no-op after stop(), which has already joined the thread; the live count falls only here,
    // so a stopped stream still counts until it is destroyed.
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(sh_->m);
    --sh_->live;
  }
  void stop(std::function<void()> done) override {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    // A hanging stop still ends the thread and the data; only the done call is withheld. Must not
    // be called from the stream's own callbacks, since it joins their thread.
    if (!outcome_.stop_hangs) done();
  }

 private:
  void run(std::stop_token st);
  std::shared_ptr<FakeSystemAudioCapture::Shared> sh_;
  StartOutcome outcome_;
  SystemAudioDataCallback on_data_;
  SystemAudioDiedCallback on_died_;
  std::jthread thread_;
};

FakeSystemStream::FakeSystemStream(std::shared_ptr<FakeSystemAudioCapture::Shared> sh, StartOutcome outcome,
                                   SystemAudioDataCallback on_data, SystemAudioDiedCallback on_died)
    : sh_(std::move(sh)), outcome_(std::move(outcome)), on_data_(std::move(on_data)), on_died_(std::move(on_died)) {
  {
    std::lock_guard lk(sh_->m);
    ++sh_->live;
  }
  // Started last, once the other members are set and the stream is counted, because run uses them
  // at once.
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

void FakeSystemStream::run(std::stop_token st) {
  const auto started = std::chrono::steady_clock::now();
  auto died = [&] { return outcome_.die_after && std::chrono::steady_clock::now() - started >= *outcome_.die_after; };
  // Deadlines, not relative sleeps, so the stream keeps the pace of a real device's clock.
  auto next = next_whole_wall_ms();
  for (const auto& step : sh_->script.steps) {
    for (std::uint32_t i = 0; step.repeat == 0 || i < step.repeat; ++i) {
      next += step.interval;
      auto wake = next;
      // Wakes early for a death between two steps: with die_after at 25 ms, a step due 30 ms after
      // the start is cut short to 25.
      if (outcome_.die_after) wake = std::min(wake, started + *outcome_.die_after);
      if (!sleep_until_or_stop(st, wake)) return;
      // Checked before delivery, so a buffer due at or after the moment of death is not sent.
      if (died()) {
        on_died_(outcome_.die_code);
        return;
      }
      SystemAudioBuffer b;
      if (!step.no_data) {
        // Points into the shared script without copying; sh_ keeps those samples alive while the
        // stream exists.
        b.data = reinterpret_cast<const std::byte*>(step.samples.data());
        b.length = step.samples.size() * sizeof(float);
      }
      // Overrides the length alone, so a script can announce a size that does not match its
      // samples.
      if (step.byte_length) b.length = *step.byte_length;
      b.format = step.format;
      on_data_(b);
    }
  }
  if (outcome_.die_after && sleep_or_stop(st, *outcome_.die_after)) on_died_(outcome_.die_code);
}

}  // namespace

FakeSystemAudioCapture::FakeSystemAudioCapture(SystemScript script)
    : shared_(std::make_shared<Shared>(std::move(script))) {}

FakeSystemAudioCapture::~FakeSystemAudioCapture() {
  std::vector<std::jthread> starters;
  {
    std::lock_guard lk(shared_->m);
    // Moved out under the lock but joined after it is released: a starter that is building a
    // stream locks the same mutex, and joining it with the lock held would deadlock.
    starters.swap(shared_->starters);
  }
  // jthreads request stop and join here; a hung start gives up its completion.
}

void FakeSystemAudioCapture::start(const SystemAudioRequest&, SystemAudioDataCallback on_data,
                                   SystemAudioDiedCallback on_died,
                                   std::function<void(SystemAudioStartResult)> completion) {
  StartOutcome outcome;
  {
    std::lock_guard lk(shared_->m);
    const auto i = static_cast<std::size_t>(shared_->starts++);
    const auto& list = shared_->script.starts;
    // Past the end of the list the last outcome repeats: with two entries, the third start has i =
    // 2 and takes index 1. An empty list gives the default outcome.
    outcome = list.empty() ? StartOutcome{} : list[std::min(i, list.size() - 1)];
  }
  auto sh = shared_;
  std::jthread t([sh, outcome, on_data = std::move(on_data), on_died = std::move(on_died),
                  completion = std::move(completion)](std::stop_token st) mutable {
    // A hung start returns without calling completion, so the caller's own time-out has to deal
    // with it.
    if (outcome.hang) return;
    // Destroying the capture during the delay also drops the completion.
    if (!sleep_or_stop(st, outcome.delay)) return;
    if (outcome.error) {
      completion(std::unexpected(*outcome.error));
      return;
    }
    // Runs on the starter thread. The stream's thread starts in its constructor, so on_data can be
    // called before completion is.
    completion(std::make_unique<FakeSystemStream>(sh, outcome, std::move(on_data), std::move(on_died)));
  });
  std::lock_guard lk(shared_->m);
  // Finished starters stay here until the capture is destroyed, which joins them.
  shared_->starters.push_back(std::move(t));
}

std::expected<std::string, SystemAudioError> FakeSystemAudioCapture::probe(milliseconds) {
  // Answers at once from the script; the time limit passed in is ignored.
  std::lock_guard lk(shared_->m);
  return shared_->script.probe;
}

int FakeSystemAudioCapture::starts() const {
  std::lock_guard lk(shared_->m);
  return shared_->starts;
}

int FakeSystemAudioCapture::live_streams() const {
  std::lock_guard lk(shared_->m);
  return shared_->live;
}

CaptureLayers make_fake_layers(MicScript mic, SystemScript system) {
  return {std::make_shared<FakeAudioInputHost>(std::move(mic)),
          std::make_shared<FakeSystemAudioCapture>(std::move(system))};
}

SystemScript steady_system(float level, milliseconds interval) {
  SystemScript s;
  // 48 floats per millisecond: an interval of 10 ms gives buffers of 480 floats. The single step
  // repeats without end.
  const auto n = static_cast<std::size_t>(48 * interval.count());
  s.steps.push_back({.samples = std::vector<float>(n, level), .interval = interval, .repeat = 0});
  return s;
}

}  // namespace platform_audio::fake
