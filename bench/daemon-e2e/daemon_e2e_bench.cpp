// The real sonavoxd (scripted capture) streaming to the engine peer, against the floor of the same
// job: a bare Beast client in this process sending the same messages (a mark, then one 3840-byte
// binary frame) every 20 ms to the same peer. The two take turns for a few rounds so that both see
// the same machine; each round prints frames per second, sequence gaps, latency from a frame's
// capture stamp to its receipt, CPU time as a share of one core and wake-ups per second by thread,
// and the summary gives the medians and spread of the daemon / baseline ratios.
//
//   daemon_e2e_bench [seconds=20] [rounds=3] [mark_every_n=1]
//   SONAVOXD_BENCH_PROGRAM=/path/to/sonavoxd_fake_capture daemon_e2e_bench ...   (another build)
//
// Capture stamps are whole wall-clock milliseconds. The scripted capture and the bare sender both
// deliver on whole-millisecond boundaries, so a stamp is exact to within the wake-up of the thread
// that takes it (normally well under a millisecond).
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_proc/proc_stats.hpp"
#include "engine_peer/engine_peer.hpp"
#include "hud_transport/messages.hpp"
#include "test_support/daemon_driver.hpp"

namespace {

using namespace std::chrono_literals;
using engine_peer::Connection;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr std::size_t kFrameBytes = 3840;
constexpr auto kFrameEvery = 20ms;

std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The steady-clock instant of the next whole wall-clock millisecond.
Clock::time_point next_whole_ms() { return Clock::now() + std::chrono::microseconds(1000 - wall_us() % 1000); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Window {
  double seconds = 0;
  std::int64_t from_us = 0, to_us = 0;
  std::map<std::string, bench_proc::NamedUsage> threads;
};

struct Figures {
  double frames_per_s = 0;
  std::size_t gaps = 0, wrong_size = 0, frames = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  double cpu_pct = 0, wakeups_per_s = 0;
};

Figures figures_of(const Connection& c, const Window& w, bool count_gaps) {
  Figures out;
  std::vector<double> latency_ms;
  std::optional<std::uint64_t> last_seq;
  std::size_t in_window = 0;
  for (const auto& f : frames_of(c)) {
    ++out.frames;
    if (f.size != kFrameBytes) ++out.wrong_size;
    if (f.received_us >= w.from_us && f.received_us < w.to_us) {
      ++in_window;
      if (f.captured_at)
        latency_ms.push_back(static_cast<double>(f.received_us) / 1000.0 - static_cast<double>(*f.captured_at));
    }
    if (f.seq && count_gaps) {
      if (last_seq && *f.seq != *last_seq + 1) ++out.gaps;
      last_seq = f.seq;
    }
  }
  std::sort(latency_ms.begin(), latency_ms.end());
  auto pct = [&](double p) {
    if (latency_ms.empty()) return 0.0;
    return latency_ms[std::min(latency_ms.size() - 1,
                               static_cast<std::size_t>(p * static_cast<double>(latency_ms.size())))];
  };
  out.frames_per_s = static_cast<double>(in_window) / w.seconds;
  out.p50_ms = pct(0.5);
  out.p99_ms = pct(0.99);
  out.max_ms = latency_ms.empty() ? 0.0 : latency_ms.back();
  const auto t = bench_proc::total(w.threads);
  out.cpu_pct = 100.0 * t.cpu_s / w.seconds;
  out.wakeups_per_s = static_cast<double>(t.voluntary) / w.seconds;
  return out;
}

void print(const char* who, const Figures& f, const Window& w) {
  std::printf(
      "  %-8s frames/s %.3f  gaps %zu  wrong size %zu  latency ms p50/p99/max %.3f / %.3f / %.3f"
      "  cpu %.3f %% of a core  %.1f wake-ups/s\n",
      who, f.frames_per_s, f.gaps, f.wrong_size, f.p50_ms, f.p99_ms, f.max_ms, f.cpu_pct, f.wakeups_per_s);
  bench_proc::print_usage("      ", w.threads, w.seconds);
}

// The floor: one thread, a blocking Beast WebSocket client, a mark and a frame every 20 ms on
// whole-millisecond deadlines, as the scripted capture delivers them.
class BareSender {
 public:
  BareSender(std::uint16_t port, std::size_t mark_every_n) : mark_every_n_(mark_every_n) {
    thread_ = std::thread([this, port] { run(port); });
    while (tid_.load() == 0) std::this_thread::sleep_for(1ms);
  }
  ~BareSender() {
    stop_ = true;
    thread_.join();
  }
  pid_t tid() const { return tid_; }
  bool connected() const { return connected_; }

 private:
  void run(std::uint16_t port) {
    pthread_setname_np(pthread_self(), "bare-sender");
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    try {
      ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
      ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
      ws.handshake("127.0.0.1:" + std::to_string(port), "/ws?role=sidecar&token=bench");
      connected_ = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bare sender: %s\n", e.what());
    }
    tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
    if (!connected_) return;
    const std::vector<std::uint8_t> frame(kFrameBytes, 0x11);
    std::uint64_t seq = 0;
    auto next = next_whole_ms();
    while (!stop_) {
      std::this_thread::sleep_until(next);
      next += kFrameEvery;
      const std::int64_t captured_at = wall_us() / 1000;
      if (mark_every_n_ > 0 && seq % mark_every_n_ == 0) {
        ws.text(true);
        ws.write(asio::buffer(hud_transport::audio_mark_message(captured_at, wall_us() / 1000, seq)));
      }
      ws.binary(true);
      ws.write(asio::buffer(frame));
      ++seq;
    }
    beast::error_code ec;
    ws.close(beast::websocket::close_code::normal, ec);
  }

  std::size_t mark_every_n_;
  std::atomic<bool> stop_{false}, connected_{false};
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

template <class Body>
Window measure(pid_t pid, int seconds, Body settle) {
  settle();
  Window w;
  const auto before = bench_proc::sample_threads(pid);
  w.from_us = wall_us();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = bench_proc::sample_threads(pid);
  w.to_us = wall_us();
  w.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  w.threads = bench_proc::usage_by_name(before, after);
  return w;
}

std::string load_average() { return bench_proc::read_first_line("/proc/loadavg").substr(0, 14); }

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string mark_every = argc > 3 ? argv[3] : "1";
  const bool count_gaps = mark_every == "1";

  auto peer = engine_peer::EnginePeer::start();
  if (!peer) return std::fprintf(stderr, "%s\n", peer.error().c_str()), 1;
  // Another build of the daemon (an older one, say) can be measured against the same baseline.
  const char* program = std::getenv("SONAVOXD_BENCH_PROGRAM");
  auto daemon = test_support::DaemonDriver::start(program ? program : SONAVOXD_PATH,
                                                  {{{"SVC_ZARN_WS_URL", (*peer)->url()},
                                                    {"SVC_ZARN_WS_TOKEN", "bench"},
                                                    {"SVC_AUDIO_MARK_EVERY_N", mark_every},
                                                    {"NO_COLOR", "1"}}});
  if (!daemon) return std::fprintf(stderr, "%s\n", daemon.error().c_str()), 1;
  auto& d = **daemon;
  if (!d.wait_for_event(R"("state":"idle")", 10s)) return std::fprintf(stderr, "the daemon did not start\n"), 1;

  std::vector<double> cpu_ratio, p99_ratio, daemon_cpu, bare_cpu, daemon_p99, bare_p99, daemon_wakeups;
  std::size_t gaps = 0;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d (load average %s)\n", round, load_average().c_str());

    const std::size_t before_bare = (*peer)->connections().size();
    Figures bare;
    {
      BareSender sender((*peer)->port(), std::stoul(mark_every));
      if (!sender.connected()) return 1;
      const Window w = measure(getpid(), seconds, [] { std::this_thread::sleep_for(1s); });
      // Only the sender's own thread: the peer and this bench share the process.
      Window own = w;
      own.threads.clear();
      const auto t = bench_proc::sample_thread("/proc/self/task/" + std::to_string(sender.tid()));
      own.threads = {{t.name, w.threads.at(t.name)}};
      (*peer)->wait_until([&](const auto& cs) { return cs.size() > before_bare; }, 5s);
      bare = figures_of((*peer)->connections().at(before_bare), own, count_gaps);
      print("bare", bare, own);
    }

    const std::size_t before_daemon = (*peer)->connections().size();
    if (!d.send(R"({"cmd":"start"})") || !d.wait_for_event(R"("state":"connected")", 10s))
      return std::fprintf(stderr, "the daemon did not connect\n"), 1;
    const Window w = measure(d.pid(), seconds, [] { std::this_thread::sleep_for(2s); });
    d.send(R"({"cmd":"stop"})");
    d.wait_for_event(R"("state":"idle")", 10s);
    const Figures daemon_f = figures_of((*peer)->connections().at(before_daemon), w, count_gaps);
    print("daemon", daemon_f, w);

    gaps += daemon_f.gaps + daemon_f.wrong_size;
    daemon_cpu.push_back(daemon_f.cpu_pct);
    bare_cpu.push_back(bare.cpu_pct);
    daemon_p99.push_back(daemon_f.p99_ms);
    bare_p99.push_back(bare.p99_ms);
    daemon_wakeups.push_back(daemon_f.wakeups_per_s);
    cpu_ratio.push_back(daemon_f.cpu_pct / std::max(bare.cpu_pct, 1e-9));
    p99_ratio.push_back(daemon_f.p99_ms / std::max(bare.p99_ms, 1e-9));
  }

  auto spread = [](const std::vector<double>& v) {
    return std::to_string(*std::min_element(v.begin(), v.end())).substr(0, 6) + "-" +
           std::to_string(*std::max_element(v.begin(), v.end())).substr(0, 6);
  };
  std::printf("summary over %d rounds of %d s (load average %s): median (min-max)\n", rounds, seconds,
              load_average().c_str());
  std::printf("  daemon cpu %% of a core      %.3f (%s)\n", median(daemon_cpu), spread(daemon_cpu).c_str());
  std::printf("  bare sender cpu %% of a core %.3f (%s)\n", median(bare_cpu), spread(bare_cpu).c_str());
  std::printf("  cpu daemon / bare           %.2f (%s)   goal <= 1.5\n", median(cpu_ratio), spread(cpu_ratio).c_str());
  std::printf("  daemon p99 ms               %.3f (%s)\n", median(daemon_p99), spread(daemon_p99).c_str());
  std::printf("  bare sender p99 ms          %.3f (%s)\n", median(bare_p99), spread(bare_p99).c_str());
  std::printf("  p99 daemon / bare           %.2f (%s)   goal <= 2\n", median(p99_ratio), spread(p99_ratio).c_str());
  std::printf("  daemon wake-ups/s           %.1f (%s)\n", median(daemon_wakeups), spread(daemon_wakeups).c_str());
  std::printf("  daemon seq gaps + wrong-size frames %zu\n", gaps);
  return 0;
}
