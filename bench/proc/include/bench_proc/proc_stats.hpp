#pragma once
// Per-thread and per-process-tree figures from /proc, for benches that compare a program with a
// baseline in the same run. CPU time comes from schedstat (nanoseconds, not 10 ms ticks), wake-ups
// from the voluntary context switches (each one is a sleep that a wake-up ended), and memory from
// smaps_rollup (PSS, so pages shared between the processes of a tree are counted once).
//
// Load on the machine stretches wall time but barely moves CPU time and wake-up counts, which is
// why the benches compare those.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace bench_proc {

struct ThreadSample {
  std::string name;
  std::uint64_t cpu_ns = 0;
  std::uint64_t voluntary = 0;    // sleeps ended by a wake-up
  std::uint64_t involuntary = 0;  // preemptions
};

inline std::string read_first_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

inline ThreadSample sample_thread(const std::filesystem::path& task_dir) {
  ThreadSample t;
  t.name = read_first_line(task_dir / "comm");
  std::istringstream(read_first_line(task_dir / "schedstat")) >> t.cpu_ns;
  std::ifstream status(task_dir / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) t.voluntary = std::stoull(line.substr(24));
    if (line.starts_with("nonvoluntary_ctxt_switches:")) t.involuntary = std::stoull(line.substr(27));
  }
  return t;
}

// Every thread of `pid`, by thread id.
inline std::map<long, ThreadSample> sample_threads(pid_t pid) {
  std::map<long, ThreadSample> out;
  std::error_code ec;
  const auto dir = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    out[std::stol(entry.path().filename().string())] = sample_thread(entry.path());
  return out;
}

// What the threads did between two samples, summed by thread name (a pool's threads share one).
struct NamedUsage {
  std::size_t threads = 0;
  double cpu_s = 0;
  std::uint64_t voluntary = 0;
  std::uint64_t involuntary = 0;
};

inline std::map<std::string, NamedUsage> usage_by_name(const std::map<long, ThreadSample>& before,
                                                       const std::map<long, ThreadSample>& after) {
  std::map<std::string, NamedUsage> out;
  for (const auto& [tid, a] : after) {
    ThreadSample b;
    if (auto it = before.find(tid); it != before.end()) b = it->second;
    auto& u = out[a.name];
    ++u.threads;
    u.cpu_s += static_cast<double>(a.cpu_ns - b.cpu_ns) / 1e9;
    u.voluntary += a.voluntary - b.voluntary;
    u.involuntary += a.involuntary - b.involuntary;
  }
  return out;
}

inline NamedUsage total(const std::map<std::string, NamedUsage>& by_name) {
  NamedUsage t;
  for (const auto& [name, u] : by_name) {
    t.threads += u.threads;
    t.cpu_s += u.cpu_s;
    t.voluntary += u.voluntary;
    t.involuntary += u.involuntary;
  }
  return t;
}

// One line per thread name: share of a core, wake-ups and preemptions per second.
inline void print_usage(const char* prefix, const std::map<std::string, NamedUsage>& by_name, double seconds) {
  for (const auto& [name, u] : by_name)
    std::printf("%s%-16s x%-2zu %7.3f %% of a core  %7.1f wake-ups/s  %6.1f preempted/s\n", prefix, name.c_str(),
                u.threads, 100.0 * u.cpu_s / seconds, static_cast<double>(u.voluntary) / seconds,
                static_cast<double>(u.involuntary) / seconds);
}

// `pid` and every process below it.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_first_line(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (pid_t c : children[out[i]]) out.push_back(c);
  return out;
}

// Proportional set size of one process in kB (0 when it is gone).
inline std::uint64_t pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Pss:")) return std::stoull(line.substr(4));
  return 0;
}

// CPU time of a whole process (every thread, live ones) in seconds, from schedstat.
inline double process_cpu_s(pid_t pid) {
  double s = 0;
  for (const auto& [tid, t] : sample_threads(pid)) s += static_cast<double>(t.cpu_ns) / 1e9;
  return s;
}

}  // namespace bench_proc
