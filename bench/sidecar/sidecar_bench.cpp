// Run: build/bench/sidecar/sidecar_bench (PulseAudio not needed: `ready` comes before any capture).
#include <benchmark/benchmark.h>
#include <csignal>
#include <thread>

#include "shell/testing/fake_app.hpp"
#include "sidecar/frames.hpp"
#include "sidecar/log_forward.hpp"
#include "sidecar/supervisor.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The environment variable wins over the build directory compiled in, so the same binary can be
// pointed at another build. A variable that is set but empty still counts as set.
std::string daemon_path() {
  const char* dir = std::getenv("SONAVOX_BUILD_DIR");
  return std::string(dir ? dir : SONAVOX_BENCH_BUILD_DIR) + "/daemon/hud-daemon/sonavoxd";
}

// Counts over everything the app has emitted since it was created, so callers compare against an
// earlier count. The match is on raw text and needs compact JSON: a space after the colon would
// hide the event.
std::size_t readies(const shell::testing::FakeApp& app) {
  std::size_t n = 0;
  for (auto& e : app.emitted("sidecar-event")) n += e.payload.get<std::string>().find(R"("type":"ready")") != std::string::npos;
  return n;
}

// Polls every 200 us, which adds up to about that much to a time measured through it. The
// condition is tested before the deadline, so false means it failed at least once after starting.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// Baseline: spawn the daemon and read its first frame.
void BM_DaemonColdStartToReady(benchmark::State& state) {
  for (auto _ : state) {
    auto start = Clock::now();
    auto child = process::spawn({daemon_path(), {}, {{"SVC_ZARN_WS_URL", "ws://127.0.0.1:9/ws"}, {"SVC_ZARN_WS_TOKEN", "t"}},
                                 std::nullopt, process::Stdio::pipe, process::Stdio::pipe, process::Stdio::null});
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
    sidecar::FrameStream frames(child->stdout_pipe->get());
    auto first = frames.next();
    // Taken before the teardown below, so closing stdin, killing and reaping the child are not
    // part of the reported time.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!std::holds_alternative<std::string>(first)) state.SkipWithError("no first frame");
    child->stdin_pipe.reset();
    (void)child->kill();
    (void)child->wait();
  }
}
BENCHMARK(BM_DaemonColdStartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// The supervisor: SIGKILL of the running daemon to the relaunched daemon's `ready` event.
void BM_DaemonCrashToReady(benchmark::State& state) {
  // Writing to a pipe whose reader has just been killed raises SIGPIPE, which would end the
  // benchmark itself; ignored, the write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  ::setenv("SIDECAR_CMD", daemon_path().c_str(), 1);
  ::setenv("SVC_ZARN_WS_URL", "ws://127.0.0.1:9/ws", 1);
  auto app = std::make_shared<shell::testing::FakeApp>();
  auto handle = sidecar::start_daemon_supervisor(
      app, {[app] { return sidecar::spawn_one(app); }, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }});
  // The first launch is only set-up and is not timed.
  if (!wait_for([&] { return readies(*app) == 1; })) {
    state.SkipWithError("daemon never became ready");
    return;
  }
  for (auto _ : state) {
    // Read before the kill: on the first pass it is 1, so the relaunch shows as 2.
    auto before = readies(*app);
    int pid = 0;
    {
      // The lock covers both the null check and the pid read, and is released before the wait for
      // the relaunch.
      std::lock_guard lock(handle->cells()->child_mutex);
      pid = handle->cells()->child ? handle->cells()->child->pid() : 0;
    }
    auto start = Clock::now();
    ::kill(pid, SIGKILL);
    if (!wait_for([&] { return readies(*app) > before; })) {
      state.SkipWithError("no relaunch");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::this_thread::sleep_for(5100ms);  // keep each run over 5 s so the supervisor does not give up
  }
  handle->shutdown();
}
BENCHMARK(BM_DaemonCrashToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

std::string lines_text(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "2026-12-17T01:20:54.110149Z INFO hud_audio::mixer: mixer 2s state emitted=38 line=" + std::to_string(i) + "\n";
  return text;
}

// Baseline: read the same bytes from a pipe and drop them.
void BM_PipeReadOnly(benchmark::State& state) {
  auto text = lines_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto pipe = process::make_pipe();
    // Writing needs its own thread: 100,000 lines of at least 84 bytes exceed 8 MB, far more than
    // a pipe holds, so writing first and reading afterwards would block forever. The thread owns
    // the write end, and its closing when the thread finishes gives the reader end of file.
    std::thread writer([&, w = std::move(pipe->write)] { (void)process::write_all(w.get(), std::as_bytes(std::span(text))); });
    char buf[8192];
    while (::read(pipe->read.get(), buf, sizeof buf) > 0) {}
    writer.join();
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
// Wall time, because the work is shared with the writer thread and the main thread's CPU time
// would leave that part out.
BENCHMARK(BM_PipeReadOnly)->Arg(100'000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Lines through the pump, the queue and the batcher into emitted `daemon_log_batch` events
// (echo to stderr replaced by a counter so the terminal does not set the pace).
void BM_LogForwarding(benchmark::State& state) {
  auto text = lines_text(static_cast<int>(state.range(0)));
  std::size_t batches = 0;
  for (auto _ : state) {
    // A new app each time, so recorded events do not pile up across iterations.
    auto app = std::make_shared<shell::testing::FakeApp>();
    auto pipe = process::make_pipe();
    std::thread writer([&, w = std::move(pipe->write)] { (void)process::write_all(w.get(), std::as_bytes(std::span(text))); });
    std::size_t echoed = 0;
    (void)sidecar::forward_lines(std::move(pipe->read),
                                 {[&](const std::string&) { ++echoed; },
                                  [&](sidecar::LogBatch lines) {
                                    nlohmann::json batch = {{"lines", std::move(lines)}, {"type", "daemon_log_batch"}};
                                    (void)app->emit("sidecar-event", base::Json(batch.dump()));
                                    // Runs on across iterations, unlike the echo count, which is
                                    // why the figure below multiplies by the iterations: 3 passes
                                    // of 100,000 lines in 1,500 batches give 200 lines per event.
                                    ++batches;
                                  }});
    writer.join();
    benchmark::DoNotOptimize(echoed);
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  state.counters["lines_per_event"] =
      static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()) / static_cast<double>(batches);
}
BENCHMARK(BM_LogForwarding)->Arg(100'000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
