// Cold start of the real Sonavox against a bare GTK + WebKitGTK program, in one run, alternating
// the two so that drift of the machine hits both alike. Every launch gets a fresh HOME and XDG
// folders (no web-view data, no single-instance socket, no logs), the display and bus of the
// caller (run it inside scripts/desktop-env), and is ended with SIGTERM once its markers appear:
//   Sonavox   in $XDG_DATA_HOME/com.sonavox.app/logs/boot-trace.log: "setup          RETURNED" (its
//             native setup done) and "js:paint       first paint" (the HUD page's first animation
//             frame after its load, which the page reports to native code)
//   baseline  in $HOME/baseline-trace.log: "shown", "load-finished" and "first-paint" (its page's
//             first animation frame after load, reported the same way)
// Two figures per marker: the milliseconds the program itself wrote in front of it (since the
// start of its own main code), and the wall time from just before spawning it to the line being
// seen (polled every 0.5 ms), which includes exec, dynamic loading and static set-up. The goal is
// the ratio of the two first paints, wall from exec.
//
// Then, for --resource-runs pairs (alternating too), each program is left running after its
// markers: after --settle-s seconds the PSS of its process tree (the program, its WebKit processes
// and every other child) is summed, and its tree's CPU time over the next --idle-s seconds gives
// the idle CPU. A fresh HOME has no session, so the app sits signed out.
//
//   startup_bench --app PATH --baseline PATH [--baseline-arg ARG]... [--runs 15] [--warmup 1]
//                 [--timeout-s 60] [--resource-runs 3] [--settle-s 5] [--idle-s 30]
//                 [--verbose 1 (idle CPU by thread)]
// (--baseline-arg "--rendering" --baseline-arg "app": the bare window paints where the app does)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_proc/proc_stats.hpp"
#include "stats.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Program {
  std::string name;
  std::string path;
  std::vector<std::string> args;
  fs::path marker_file;              // relative to HOME
  std::vector<std::string> markers;  // the launch ends once all of them are seen
};

struct Mark {
  double internal_ms = 0;  // what the program wrote in front of the marker
  double wall_ms = 0;      // from spawning it to seeing the line
};
using Launch = std::vector<Mark>;  // one per marker, in the program's order

// A fresh user for one launch, removed afterwards.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "startup-bench.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    m_root = tmpl;
    for (auto sub : {"data", "config", "cache", "run"}) fs::create_directories(m_root / sub);
    fs::permissions(m_root / "run", fs::perms::owner_all);
  }
  ~TempHome() {
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }
  const fs::path& root() const { return m_root; }

  std::vector<std::string> env() const {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_") || kv.starts_with("OD_") || kv.starts_with("SVC_"))
        continue;
      out.emplace_back(kv);
    }
    out.push_back("HOME=" + m_root.string());
    out.push_back("XDG_DATA_HOME=" + (m_root / "data").string());
    out.push_back("XDG_CONFIG_HOME=" + (m_root / "config").string());
    out.push_back("XDG_CACHE_HOME=" + (m_root / "cache").string());
    out.push_back("XDG_RUNTIME_DIR=" + (m_root / "run").string());
    out.push_back("NO_AT_BRIDGE=1");
    out.push_back("GDK_BACKEND=x11");
    // No engine bundle here: the app's engine supervisor gets a command that ends at once and
    // retries in the background, as in the app's own gui test.
    out.push_back("SIDECAR_CMD=/bin/false");
    return out;
  }

 private:
  fs::path m_root;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number in front of "ms" on the line holding the marker.
std::optional<double> marker_ms(const std::string& text, const std::string& marker) {
  auto at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  auto start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  auto line = text.substr(start, at - start);
  auto ms = line.find("ms");
  if (ms == std::string::npos) return std::nullopt;
  try {
    return std::stod(line.substr(0, ms));
  } catch (...) {
    return std::nullopt;
  }
}

// Ends the launched process group: SIGTERM to the program, then SIGKILL for whatever of the group
// (the program or children it started) is still there after the grace time.
void stop_group(pid_t pid) {
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + 10s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (::kill(-pid, 0) == 0) ::kill(-pid, SIGKILL);
}

// Run against the launched program once its markers are seen, before it is stopped.
using WhileRunning = std::function<void(pid_t)>;

std::expected<Launch, std::string> launch(const Program& program, std::chrono::seconds timeout,
                                          const WhileRunning& while_running = nullptr) {
  TempHome home;
  auto env = home.env();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{program.path};
  words.insert(words.end(), program.args.begin(), program.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string& path = program.path;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto out = (home.root() / "output.txt").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so children it starts are ended with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  auto marker_file = home.root() / program.marker_file;
  pid_t pid = -1;
  auto t0 = Clock::now();
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(program.name + ": spawn failed: " + std::strerror(rc));

  auto deadline = t0 + timeout;
  Launch marks(program.markers.size());
  std::vector<bool> seen(program.markers.size(), false);
  std::size_t seen_count = 0;
  while (true) {
    std::error_code ec;
    if (fs::exists(marker_file, ec)) {
      auto text = read_file(marker_file);
      double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      for (std::size_t m = 0; m < program.markers.size(); ++m) {
        if (seen[m]) continue;
        if (auto ms = marker_ms(text, program.markers[m])) {
          marks[m] = Mark{*ms, wall};
          seen[m] = true;
          ++seen_count;
        }
      }
      if (seen_count == program.markers.size()) {
        if (while_running) while_running(pid);
        stop_group(pid);
        return marks;
      }
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (::kill(-pid, 0) == 0) ::kill(-pid, SIGKILL);
      return std::unexpected(program.name + " ended before its marker; output:\n" +
                             read_file(home.root() / "output.txt"));
    }
    if (Clock::now() > deadline) {
      stop_group(pid);
      return std::unexpected(program.name + ": no marker within the time limit; output:\n" +
                             read_file(home.root() / "output.txt"));
    }
    std::this_thread::sleep_for(500us);
  }
}

struct Options {
  std::string app, baseline;
  std::vector<std::string> baseline_args;
  int runs = 15;
  int warmup = 1;
  int timeout_s = 60;
  int resource_runs = 3;
  int settle_s = 5;
  int idle_s = 30;
  bool verbose = false;  // idle CPU by process and thread
};

struct Resources {
  double pss_mb = 0;
  double idle_cpu_pct = 0;
  std::size_t processes = 0;
};

Resources measure_resources(pid_t pid, const Options& o) {
  Resources r;
  std::this_thread::sleep_for(std::chrono::seconds(o.settle_s));
  const auto tree = bench_proc::process_tree(pid);
  r.processes = tree.size();
  for (pid_t p : tree) r.pss_mb += static_cast<double>(bench_proc::pss_kb(p)) / 1024.0;
  std::vector<std::map<long, bench_proc::ThreadSample>> before;
  for (pid_t p : tree) before.push_back(bench_proc::sample_threads(p));
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_s));
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Where the idle CPU goes, by process and thread name.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto usage = bench_proc::usage_by_name(before[i], bench_proc::sample_threads(tree[i]));
    const double cpu = bench_proc::total(usage).cpu_s;
    r.idle_cpu_pct += 100.0 * cpu / seconds;
    if (o.verbose) {
      std::printf("    %s (pid %d): %.3f %% of a core\n",
                  bench_proc::read_first_line("/proc/" + std::to_string(tree[i]) + "/comm").c_str(), tree[i],
                  100.0 * cpu / seconds);
      bench_proc::print_usage("      ", usage, seconds);
    }
  }
  return r;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--app") o.app = value;
    else if (flag == "--baseline") o.baseline = value;
    else if (flag == "--baseline-arg") o.baseline_args.push_back(value);
    else if (flag == "--runs") o.runs = std::atoi(value.c_str());
    else if (flag == "--warmup") o.warmup = std::atoi(value.c_str());
    else if (flag == "--timeout-s") o.timeout_s = std::atoi(value.c_str());
    else if (flag == "--resource-runs") o.resource_runs = std::atoi(value.c_str());
    else if (flag == "--settle-s") o.settle_s = std::atoi(value.c_str());
    else if (flag == "--idle-s") o.idle_s = std::atoi(value.c_str());
    else if (flag == "--verbose") o.verbose = value == "1";
    else return std::nullopt;
  }
  if (o.app.empty() || o.baseline.empty() || o.runs < 1) return std::nullopt;
  return o;
}

// Memory and idle CPU of each program's process tree, alternating the two.
int resources(const Program& app, const Program& baseline, const Options& o) {
  if (o.resource_runs < 1) return 0;
  const auto timeout = std::chrono::seconds(o.timeout_s);
  std::vector<double> app_pss, base_pss, app_cpu, base_cpu, pss_ratio, cpu_ratio;
  std::printf("\nresources: %d pairs, PSS of each process tree %d s after its marker, then idle CPU over %d s\n",
              o.resource_runs, o.settle_s, o.idle_s);
  for (int i = 0; i < o.resource_runs; ++i) {
    Resources a, b;
    for (int turn = 0; turn < 2; ++turn) {
      const bool is_app = (turn == 0) == (i % 2 == 0);
      Resources& out = is_app ? a : b;
      auto result = launch(is_app ? app : baseline, timeout, [&](pid_t pid) { out = measure_resources(pid, o); });
      if (!result) {
        std::fprintf(stderr, "startup_bench: %s\n", result.error().c_str());
        return 1;
      }
    }
    std::printf(
        "  pair %d (load average %.14s): Sonavox %.1f MB PSS in %zu processes, idle %.3f %% of a core; "
        "baseline %.1f MB in %zu, idle %.3f %%\n",
        i + 1, bench_proc::read_first_line("/proc/loadavg").c_str(), a.pss_mb, a.processes, a.idle_cpu_pct, b.pss_mb,
        b.processes, b.idle_cpu_pct);
    app_pss.push_back(a.pss_mb);
    base_pss.push_back(b.pss_mb);
    app_cpu.push_back(a.idle_cpu_pct);
    base_cpu.push_back(b.idle_cpu_pct);
    pss_ratio.push_back(a.pss_mb / b.pss_mb);
    cpu_ratio.push_back(a.idle_cpu_pct / std::max(b.idle_cpu_pct, 1e-6));
  }
  auto line = [](const char* label, const std::vector<double>& v, const char* unit) {
    const auto s = bench::summarize(v);
    std::printf("  %-48s %9.3f (%.3f-%.3f) %s\n", label, s.p50, s.min, s.max, unit);
  };
  std::printf("\n  %-48s %9s (min-max)\n", "", "median");
  line("Sonavox tree PSS", app_pss, "MB");
  line("baseline tree PSS", base_pss, "MB");
  line("ratio PSS Sonavox / baseline (goal <= 1.6)", pss_ratio, "x");
  line("Sonavox idle CPU, signed out", app_cpu, "% of a core");
  line("baseline idle CPU", base_cpu, "% of a core");
  line("ratio idle CPU Sonavox / baseline (goal <= 2)", cpu_ratio, "x");
  bench::result_line("startup.pss_ratio_p50", bench::summarize(pss_ratio).p50, "x");
  bench::result_line("startup.idle_cpu_ratio_p50", bench::summarize(cpu_ratio).p50, "x");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: startup_bench --app PATH --baseline PATH [--baseline-arg ARG]... [--runs N] [--warmup N]\n"
                 "                     [--timeout-s S]\n"
                 "                     [--resource-runs N] [--settle-s S] [--idle-s S] [--verbose 1]\n");
    return 2;
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "startup_bench: no DISPLAY (run it inside scripts/desktop-env)\n");
    return 2;
  }
  const Program app{"Sonavox",
                    options->app,
                    {},
                    "data/com.sonavox.app/logs/boot-trace.log",
                    {"setup          RETURNED", "js:paint       first paint"}};
  const Program baseline{"baseline",
                         options->baseline,
                         options->baseline_args,
                         "baseline-trace.log",
                         {"shown", "load-finished", "first-paint"}};
  const auto timeout = std::chrono::seconds(options->timeout_s);

  // Samples per figure, own clock and wall: Sonavox RETURNED and first paint; baseline shown,
  // load-finished and first paint.
  std::vector<double> app_own, app_wall, paint_own, paint_wall, shown_own, shown_wall, loaded_own, loaded_wall,
      base_paint_own, base_paint_wall, paint_ratio;
  std::string baseline_words;
  for (const auto& a : options->baseline_args) baseline_words += " " + a;
  std::printf(
      "start-up: %d runs each (+%d warm-up), alternating, %u cores; ms as own clock / wall from exec\n"
      "  baseline: %s%s\n",
      options->runs, options->warmup, std::thread::hardware_concurrency(), options->baseline.c_str(),
      baseline_words.empty() ? " (WebKit's defaults)" : baseline_words.c_str());
  std::printf("  %4s  %-8s  %17s  %17s  %17s  %17s  %17s\n", "run", "first", "Sonavox RETURNED", "Sonavox painted",
              "baseline shown", "baseline loaded", "baseline painted");
  for (int i = -options->warmup; i < options->runs; ++i) {
    // Alternate which program goes first within a pair.
    bool app_first = (i % 2) == 0;
    Launch a, b;
    for (int turn = 0; turn < 2; ++turn) {
      const Program& p = (turn == 0) == app_first ? app : baseline;
      auto result = launch(p, timeout);
      if (!result) {
        std::fprintf(stderr, "startup_bench: %s\n", result.error().c_str());
        return 1;
      }
      (&p == &app ? a : b) = *result;
    }
    std::printf("  %4s  %-8s  %8.1f %8.1f  %8.1f %8.1f  %8.1f %8.1f  %8.1f %8.1f  %8.1f %8.1f\n",
                i < 0 ? "warm" : std::to_string(i + 1).c_str(), app_first ? "app" : "baseline", a[0].internal_ms,
                a[0].wall_ms, a[1].internal_ms, a[1].wall_ms, b[0].internal_ms, b[0].wall_ms, b[1].internal_ms,
                b[1].wall_ms, b[2].internal_ms, b[2].wall_ms);
    if (i < 0) continue;
    app_own.push_back(a[0].internal_ms);
    app_wall.push_back(a[0].wall_ms);
    paint_own.push_back(a[1].internal_ms);
    paint_wall.push_back(a[1].wall_ms);
    base_paint_own.push_back(b[2].internal_ms);
    base_paint_wall.push_back(b[2].wall_ms);
    paint_ratio.push_back(a[1].wall_ms / b[2].wall_ms);
    shown_own.push_back(b[0].internal_ms);
    shown_wall.push_back(b[0].wall_ms);
    loaded_own.push_back(b[1].internal_ms);
    loaded_wall.push_back(b[1].wall_ms);
  }

  auto ao = bench::summarize(app_own), aw = bench::summarize(app_wall);
  auto so = bench::summarize(shown_own), sw = bench::summarize(shown_wall);
  auto lo = bench::summarize(loaded_own), lw = bench::summarize(loaded_wall);
  auto po = bench::summarize(paint_own), pw = bench::summarize(paint_wall);
  auto bpo = bench::summarize(base_paint_own), bpw = bench::summarize(base_paint_wall);
  auto pr = bench::summarize(paint_ratio);
  auto row = [](const char* label, double p50, double p90, const char* unit) {
    std::printf("  %-48s %9.2f %9.2f %s\n", label, p50, p90, unit);
  };
  std::printf("\n  %-48s %9s %9s\n", "", "median", "p90");
  row("Sonavox first paint, own clock (boot trace)", po.p50, po.p90, "ms");
  row("Sonavox first paint, wall from exec", pw.p50, pw.p90, "ms");
  row("baseline first paint, own clock", bpo.p50, bpo.p90, "ms");
  row("baseline first paint, wall from exec", bpw.p50, bpw.p90, "ms");
  row("ratio first paint Sonavox / baseline, wall", pw.p50 / bpw.p50, pw.p90 / bpw.p90, "x");
  std::printf("  %-48s %9.2f (%.2f-%.2f within a pair, goal <= 1.5, none above 2)\n",
              "ratio first paint, median of the pairs", pr.p50, pr.min, pr.max);
  row("Sonavox RETURNED, own clock (boot trace)", ao.p50, ao.p90, "ms");
  row("Sonavox RETURNED, wall from exec", aw.p50, aw.p90, "ms");
  row("baseline shown, own clock", so.p50, so.p90, "ms");
  row("baseline shown, wall from exec", sw.p50, sw.p90, "ms");
  row("baseline load-finished, own clock", lo.p50, lo.p90, "ms");
  row("baseline load-finished, wall from exec", lw.p50, lw.p90, "ms");
  row("ratio RETURNED / baseline load-finished, wall", aw.p50 / lw.p50, aw.p90 / lw.p90, "x");
  row("ratio RETURNED / baseline shown, wall", aw.p50 / sw.p50, aw.p90 / sw.p90, "x");
  row("ratio RETURNED / baseline shown, own clock", ao.p50 / so.p50, ao.p90 / so.p90, "x");
  bench::result_line("startup.app_painted_wall_p50", pw.p50, "ms");
  bench::result_line("startup.baseline_painted_wall_p50", bpw.p50, "ms");
  bench::result_line("startup.ratio_painted_wall_p50", pw.p50 / bpw.p50, "x");
  bench::result_line("startup.ratio_painted_wall_p90", pw.p90 / bpw.p90, "x");
  bench::result_line("startup.ratio_painted_pairs_p50", pr.p50, "x");
  bench::result_line("startup.ratio_painted_pairs_max", pr.max, "x");
  bench::result_line("startup.app_returned_own_p50", ao.p50, "ms");
  bench::result_line("startup.app_returned_own_p90", ao.p90, "ms");
  bench::result_line("startup.app_returned_wall_p50", aw.p50, "ms");
  bench::result_line("startup.app_returned_wall_p90", aw.p90, "ms");
  bench::result_line("startup.baseline_shown_wall_p50", sw.p50, "ms");
  bench::result_line("startup.baseline_shown_wall_p90", sw.p90, "ms");
  bench::result_line("startup.baseline_loaded_wall_p50", lw.p50, "ms");
  bench::result_line("startup.baseline_loaded_wall_p90", lw.p90, "ms");
  bench::result_line("startup.ratio_vs_loaded_wall_p50", aw.p50 / lw.p50, "x");
  bench::result_line("startup.ratio_vs_loaded_wall_p90", aw.p90 / lw.p90, "x");
  bench::result_line("startup.ratio_vs_shown_wall_p50", aw.p50 / sw.p50, "x");
  bench::result_line("startup.ratio_vs_shown_wall_p90", aw.p90 / sw.p90, "x");
  return resources(app, baseline, *options);
}
