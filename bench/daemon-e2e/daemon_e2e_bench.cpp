// The real sonavoxd (scripted capture) streaming to the engine peer for a measured window:
// frames per second, sequence gaps, latency from a frame's capture stamp to its receipt, the
// daemon's CPU time as a share of one core, and its peak resident memory.
//
//   daemon_e2e_bench [seconds=60] [mark_every_n=1]
//
// With marks on every frame each frame carries its seq and captured_at; capture stamps are whole
// milliseconds, so latencies read up to 1 ms high.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_peer/engine_peer.hpp"
#include "test_support/daemon_driver.hpp"

namespace {

using namespace std::chrono_literals;
using engine_peer::Connection;

struct ProcessTimes {
  double cpu_seconds = 0;
  long peak_rss_kb = 0;
  long rss_kb = 0;
};

ProcessTimes sample(pid_t pid) {
  ProcessTimes t;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
  if (f.size() > 12) t.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) t.peak_rss_kb = std::stol(line.substr(6));
    if (line.starts_with("VmRSS:")) t.rss_kb = std::stol(line.substr(6));
  }
  return t;
}

double cpu_of_stat(const std::string& path) {
  std::ifstream stat(path);
  std::string line;
  std::getline(stat, line);
  if (line.empty()) return 0;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
  if (f.size() <= 12) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds per thread name (the runtime's workers share one name), to tell the capture, mixer and
// runtime threads apart.
std::map<std::string, double> thread_cpu(pid_t pid) {
  std::map<std::string, double> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(task)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out[name] += cpu_of_stat((entry.path() / "stat").string());
  }
  return out;
}

std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::string mark_every = argc > 2 ? argv[2] : "1";

  auto peer = engine_peer::EnginePeer::start();
  if (!peer) return std::fprintf(stderr, "%s\n", peer.error().c_str()), 1;
  auto daemon = test_support::DaemonDriver::start(SONAVOXD_PATH, {{{"SVC_ZARN_WS_URL", (*peer)->url()},
                                                                   {"SVC_ZARN_WS_TOKEN", "bench"},
                                                                   {"SVC_AUDIO_MARK_EVERY_N", mark_every},
                                                                   {"NO_COLOR", "1"}}});
  if (!daemon) return std::fprintf(stderr, "%s\n", daemon.error().c_str()), 1;
  auto& d = **daemon;
  if (!d.wait_for_event(R"("state":"idle")", 10s) || !d.send(R"({"cmd":"start"})") ||
      !d.wait_for_event(R"("state":"connected")", 10s))
    return std::fprintf(stderr, "the daemon did not connect\n"), 1;

  // Let the session settle, then measure a window.
  std::this_thread::sleep_for(2s);
  const auto before = sample(d.pid());
  const auto threads_before = thread_cpu(d.pid());
  const std::int64_t from_us = wall_us();
  const auto mono_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = sample(d.pid());
  const auto threads_after = thread_cpu(d.pid());
  const std::int64_t to_us = wall_us();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - mono_start).count();

  d.send(R"({"cmd":"stop"})");
  d.wait_for_event(R"("state":"idle")", 10s);

  const Connection c = (*peer)->connections().at(0);
  const auto frames = frames_of(c);
  std::size_t in_window = 0, gaps = 0, wrong_size = 0;
  std::vector<double> latency_ms;
  std::optional<std::uint64_t> last_seq;
  for (const auto& f : frames) {
    if (f.size != 3840) ++wrong_size;
    if (f.received_us >= from_us && f.received_us < to_us) {
      ++in_window;
      if (f.captured_at) latency_ms.push_back(f.received_us / 1000.0 - static_cast<double>(*f.captured_at));
    }
    if (f.seq && mark_every == "1") {
      if (last_seq && *f.seq != *last_seq + 1) ++gaps;
      last_seq = f.seq;
    }
  }
  std::sort(latency_ms.begin(), latency_ms.end());
  auto pct = [&](double p) {
    if (latency_ms.empty()) return 0.0;
    return latency_ms[std::min(latency_ms.size() - 1, static_cast<std::size_t>(p * latency_ms.size()))];
  };

  std::printf("window_s              %.2f\n", elapsed);
  std::printf("frames_total          %zu (wrong size: %zu)\n", frames.size(), wrong_size);
  std::printf("frames_per_s          %.3f\n", in_window / elapsed);
  std::printf("seq_gaps              %zu\n", gaps);
  std::printf("latency_ms p50/p99/max %.3f / %.3f / %.3f (%zu frames)\n", pct(0.5), pct(0.99),
              latency_ms.empty() ? 0.0 : latency_ms.back(), latency_ms.size());
  std::printf("daemon_cpu_pct_of_core %.3f\n", 100.0 * (after.cpu_seconds - before.cpu_seconds) / elapsed);
  std::printf("daemon_peak_rss_mb    %.2f (rss at end %.2f)\n", after.peak_rss_kb / 1024.0, after.rss_kb / 1024.0);
  for (const auto& [name, cpu] : threads_after) {
    const auto was = threads_before.find(name);
    const double used = cpu - (was == threads_before.end() ? 0.0 : was->second);
    std::printf("  thread %-16s %.3f %% of a core\n", name.c_str(), 100.0 * used / elapsed);
  }
  return 0;
}
