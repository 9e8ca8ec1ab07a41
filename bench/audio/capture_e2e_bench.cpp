// End-to-end capture figures on a private PulseAudio server: the real daemon streams microphone and
// system audio to the stand-in engine while short tone bursts are played into both devices; in the
// same run two `parec` processes record the same two sources as the baseline.
//
//   capture_e2e_bench [seconds]      (default 60)
//   SONAVOXD_BENCH_PROGRAM=/path/to/another/sonavoxd capture_e2e_bench ...   (another build)
//
// Reports frames per second, missing sequence numbers, latency from a burst's onset in the sink to
// the first frame (or parec read) that holds it, and CPU time per wall time of the daemon and of
// the two parec processes together.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include <engine_peer/engine_peer.hpp>

#include "pulse_testing/private_pulse.hpp"
#include "pulse_testing/tone_player.hpp"
#include "test_support/daemon_driver.hpp"

extern char** environ;

using namespace std::chrono_literals;
using pulse_testing::PrivatePulse;
using pulse_testing::TonePlayer;

namespace {

int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Finds burst onsets in a sample stream: a sample above 0.1 after at least 50 ms below it (a sine
// crosses zero every half period, far shorter than that).
class OnsetDetector {
 public:
  explicit OnsetDetector(unsigned rate) : quiet_needed_(rate / 20) {}
  bool feed(float v) {
    const float a = std::fabs(v);
    if (a > 0.1f && quiet_ >= quiet_needed_) {
      quiet_ = 0;
      return true;
    }
    quiet_ = a <= 0.1f ? quiet_ + 1 : 0;
    return false;
  }

 private:
  unsigned quiet_needed_;
  unsigned quiet_ = 0;
};

// parec on one source, float32 mono 48 kHz, 10 ms latency; a thread reads its output and notes the
// wall time of each detected onset.
class Parec {
 public:
  Parec(const PrivatePulse& pulse, const std::string& source) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& e : pulse.env()) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{
        "parec", "-d", source, "--raw", "--format=float32le", "--rate=48000", "--channels=1", "--latency-msec=10"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnp(&pid_, "parec", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    fd_ = out[0];
    reader_ = std::thread([this] { read(); });
  }
  ~Parec() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  pid_t pid() const { return pid_; }
  std::vector<int64_t> onsets() {
    std::lock_guard lock(m_);
    return onsets_;
  }

 private:
  void read() {
    OnsetDetector detect(48000);
    std::vector<float> buf(4800);
    for (;;) {
      const ssize_t got = ::read(fd_, buf.data(), buf.size() * sizeof(float));
      if (got <= 0) return;
      const int64_t now = wall_us();
      for (size_t i = 0; i < size_t(got) / sizeof(float); ++i) {
        if (detect.feed(buf[i])) {
          std::lock_guard lock(m_);
          onsets_.push_back(now);
        }
      }
    }
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::vector<int64_t> onsets_;
};

// Latency of each played onset: the first detection at or after it (within 1 s).
std::vector<double> latencies_ms(const std::vector<int64_t>& played, const std::vector<int64_t>& seen) {
  std::vector<double> out;
  for (int64_t p : played) {
    auto it = std::ranges::lower_bound(seen, p - 5000);
    if (it != seen.end() && *it - p < 1000000) out.push_back(double(*it - p) / 1000.0);
  }
  std::ranges::sort(out);
  return out;
}

// Alive and not a zombie waiting to be reaped.
bool running(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return false;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char* close = read ? std::strrchr(line, ')') : nullptr;
  return close && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X';
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return NAN;
  return sorted[std::min(sorted.size() - 1, size_t(p * double(sorted.size() - 1) + 0.5))];
}

double cpu_percent(pid_t pid, std::chrono::microseconds before, std::chrono::steady_clock::duration wall) {
  auto after = test_support::process_cpu_time(pid);
  if (!after) return NAN;
  return 100.0 * double((*after - before).count()) /
         double(std::chrono::duration_cast<std::chrono::microseconds>(wall).count());
}

void report_latency(const char* what, const std::vector<double>& l, size_t played) {
  std::printf("%-34s p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms  (%zu of %zu bursts)\n", what, percentile(l, 0.5),
              percentile(l, 0.99), l.empty() ? NAN : l.back(), l.size(), played);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  PrivatePulse pulse;
  auto peer = engine_peer::EnginePeer::start();
  if (!peer) {
    std::fprintf(stderr, "engine peer: %s\n", peer.error().c_str());
    return 1;
  }
  auto env = pulse.env();
  env.push_back("SVC_ZARN_WS_URL=" + (*peer)->url());
  env.push_back("NO_COLOR=1");
  // Another build of the daemon (an older one, say) can be measured against the same baseline.
  const char* program = std::getenv("SONAVOXD_BENCH_PROGRAM");
  auto started = test_support::DaemonDriver::start(program ? program : SONAVOXD_PATH,
                                                   {test_support::env_map(env), pulse.folder() / "daemon.log"});
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  auto& daemon = **started;
  if (!daemon.wait_event("ready", base::Json::object(), 10s) || !daemon.send_json(base::Json{{"cmd", "start"}}) ||
      !daemon.wait_event("sidecar_state", {{"state", "active"}}, 15s)) {
    std::fprintf(stderr, "daemon did not start a session:\n%s\n", daemon.log().c_str());
    return 1;
  }
  Parec parec_mic(pulse, "testmic");
  Parec parec_sys(pulse, "speakers.monitor");
  auto mic_player = TonePlayer::start(pulse.server(), "micfeed", 48000, 1);
  auto sys_player = TonePlayer::start(pulse.server(), "speakers", 48000, 2);
  if (!mic_player || !sys_player) {
    std::fprintf(stderr, "tone players did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(2s);  // past the monitors' first-chunk delay

  const auto frames_before = [&] {
    auto cs = (*peer)->connections();
    return cs.empty() ? size_t(0) : engine_peer::frames_of(cs.back()).size();
  }();
  const auto t0 = std::chrono::steady_clock::now();
  const auto cpu_daemon = test_support::process_cpu_time(daemon.pid()).value_or(0us);
  const auto cpu_parec = test_support::process_cpu_time(parec_mic.pid()).value_or(0us) +
                         test_support::process_cpu_time(parec_sys.pid()).value_or(0us);

  // Bursts at random moments (a fixed rhythm could lock to the 20 ms frames), alternating devices.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> gap_ms(250, 450);
  bool mic_turn = true;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
    (mic_turn ? **mic_player : **sys_player).burst(mic_turn ? 1000 : 440, 80ms);
    mic_turn = !mic_turn;
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(rng)));
  }
  const auto wall = std::chrono::steady_clock::now() - t0;
  const bool daemon_alive = running(daemon.pid());
  const double daemon_cpu = cpu_percent(daemon.pid(), cpu_daemon, wall);
  auto parec_after = test_support::process_cpu_time(parec_mic.pid()).value_or(0us) +
                     test_support::process_cpu_time(parec_sys.pid()).value_or(0us);
  const double parec_cpu = 100.0 * double((parec_after - cpu_parec).count()) /
                           double(std::chrono::duration_cast<std::chrono::microseconds>(wall).count());
  std::this_thread::sleep_for(1s);  // the last bursts reach the peer

  auto connections = (*peer)->connections();
  if (connections.empty()) {
    std::fprintf(stderr, "no connection at the engine\n");
    return 1;
  }
  const auto& conn = connections.back();
  const auto frames = engine_peer::frames_of(conn);
  const double wall_s = std::chrono::duration<double>(wall).count();

  // Sequence numbers ride on the marks before some frames: count what is missing between marks.
  uint64_t missing = 0;
  std::optional<std::pair<size_t, uint64_t>> last_mark;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i].seq) continue;
    if (last_mark) missing += (*frames[i].seq - last_mark->second) - (i - last_mark->first);
    last_mark = {{i, *frames[i].seq}};
  }

  // Onsets in each channel of the received frames, timed by the frame's arrival.
  OnsetDetector mic_detect(48000), sys_detect(48000);
  std::vector<int64_t> mic_seen, sys_seen;
  for (const auto& m : conn.messages) {
    if (m.kind != engine_peer::Message::Kind::binary) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(m.bytes.data());
    for (size_t i = 0; i + 3 < m.bytes.size(); i += 4) {
      if (mic_detect.feed(float(int16_t(p[i] | p[i + 1] << 8)) / 32767.0f)) mic_seen.push_back(m.received_us);
      if (sys_detect.feed(float(int16_t(p[i + 2] | p[i + 3] << 8)) / 32767.0f)) sys_seen.push_back(m.received_us);
    }
  }
  if (std::getenv("BENCH_DEBUG")) {
    float mic_peak = 0, sys_peak = 0;
    for (const auto& m : conn.messages) {
      if (m.kind != engine_peer::Message::Kind::binary) continue;
      const auto* p = reinterpret_cast<const unsigned char*>(m.bytes.data());
      for (size_t i = 0; i + 3 < m.bytes.size(); i += 4) {
        mic_peak = std::max(mic_peak, std::fabs(float(int16_t(p[i] | p[i + 1] << 8)) / 32767.0f));
        sys_peak = std::max(sys_peak, std::fabs(float(int16_t(p[i + 2] | p[i + 3] << 8)) / 32767.0f));
      }
    }
    std::fprintf(stderr, "peaks at the engine: mic %.3f sys %.3f; seen %zu/%zu\n%s\n", mic_peak, sys_peak,
                 mic_seen.size(), sys_seen.size(), daemon.log().substr(0, 3000).c_str());
  }
  const auto mic_played = (*mic_player)->onsets_us();
  const auto sys_played = (*sys_player)->onsets_us();

  std::printf("capture_e2e_bench: %.1f s on a private PulseAudio server\n", wall_s);
  if (!daemon_alive) std::printf("THE DAEMON EXITED DURING THE RUN: its figures cover only the time before\n");
  std::printf("frames per second                  %.2f (want 50)\n", double(frames.size() - frames_before) / wall_s);
  std::printf("missing sequence numbers           %llu of %zu frames\n", (unsigned long long)missing, frames.size());
  report_latency("daemon latency, microphone", latencies_ms(mic_played, mic_seen), mic_played.size());
  report_latency("daemon latency, system audio", latencies_ms(sys_played, sys_seen), sys_played.size());
  report_latency("parec latency, microphone", latencies_ms(mic_played, parec_mic.onsets()), mic_played.size());
  report_latency("parec latency, system audio", latencies_ms(sys_played, parec_sys.onsets()), sys_played.size());
  std::printf("daemon CPU                         %.2f %% of one core\n", daemon_cpu);
  std::printf("parec CPU (both)                   %.2f %% of one core\n", parec_cpu);
  std::printf("daemon / parec CPU                 %.2f (goal at most 2)\n", daemon_cpu / parec_cpu);
  daemon.finish(5s);
  return 0;
}
