// Round trip of the page's bridge in a real web view: a page served from the app's scheme awaits
// `window.__SONAVOX__.invoke("bench_ping")` N times in a row, the way the HUD calls commands.
// Everything is timed natively (performance.now() in WebKitGTK ticks in whole milliseconds):
//   arrival  a GLib emission hook on WebKit's "script-message-with-reply-received", which runs
//            before the shell's own handler, marks the moment WebKit hands a message to native code;
//   native   arrival -> the shell's handler has sent the reply, split into
//            dispatch  arrival -> our handler runs (page check, JSON parse, routing) and
//            reply     handler -> resolve has returned (reply JSON, JSC value, WebKit's reply);
//   round    arrival of call i -> arrival of call i+1: reply to the page, promise settles, next
//            invoke serialised and posted back; one full round trip per sample.
// Prints per-phase p50/p99 and RESULT lines; exits 0 when all calls were answered.
//
// Run inside scripts/desktop-env:  bridge_bench [--calls 2000] [--warmup 200]
#include <brotli/encode.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app_config/context.hpp"
#include "shell/builder.hpp"
#include "stats.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int calls = 2000;
  int warmup = 200;
  int timeout_s = 120;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--calls") o.calls = value;
    else if (flag == "--warmup") o.warmup = value;
    else if (flag == "--timeout-s") o.timeout_s = value;
  }
  if (o.calls < 2) o.calls = 2;
  if (o.warmup < 0) o.warmup = 0;
  return o;
}

std::string bench_page(const Options& o) {
  return "<!doctype html><html><head><meta charset=utf-8><title>bridge bench</title></head><body>"
         "<script>\n"
         "(async () => {\n"
         "  const bridge = window.__SONAVOX__;\n"
         "  try {\n"
         "    for (let i = 0; i < " + std::to_string(o.warmup) + "; i++) await bridge.invoke('bench_warm', {i});\n"
         "    await bridge.invoke('bench_begin', {});\n"
         "    for (let i = 0; i < " + std::to_string(o.calls) + "; i++) {\n"
         "      const v = await bridge.invoke('bench_ping', {i});\n"
         "      if (v !== i) throw new Error('reply ' + JSON.stringify(v) + ' for call ' + i);\n"
         "    }\n"
         "    await bridge.invoke('bench_done', {});\n"
         "  } catch (e) {\n"
         "    bridge && bridge.invoke('bench_error', {message: String(e && e.message || e)});\n"
         "  }\n"
         "})();\n"
         "</script></body></html>";
}

std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()))
    std::abort();
  out.resize(size);
  return out;
}

// Main-thread only: the hook and the handler both run there.
struct Recorder {
  Clock::time_point last_arrival{};
  std::uint64_t hook_hits = 0;
  std::vector<double> native_us;       // arrival -> reply sent, per measured call
  std::vector<double> dispatch_us;     // arrival -> handler entry
  std::vector<double> reply_us;        // handler entry -> reply sent
  std::vector<Clock::time_point> arrivals;  // measured pings, then bench_done
};
Recorder g_rec;

gboolean on_script_message(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  g_rec.last_arrival = Clock::now();
  ++g_rec.hook_hits;
  return TRUE;  // stay installed
}

// The shell keeps web-view data under XDG_DATA_HOME: a private folder per run keeps the caller's
// own data untouched and every run equally cold. The benchmark runs in a child in its own process
// group; the parent removes the folder once that group (WebKit's helper processes included, which
// outlive the child for a moment) is gone, and passes the child's exit status on.
void run_in_private_home() {
  char tmpl[] = "/tmp/bridge-bench.XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  std::string home = tmpl;
  ::setenv("HOME", tmpl, 1);
  for (auto [name, sub] : {std::pair{"XDG_DATA_HOME", "/data"}, {"XDG_CONFIG_HOME", "/config"}, {"XDG_CACHE_HOME", "/cache"}}) {
    std::filesystem::create_directories(home + sub);
    ::setenv(name, (home + sub).c_str(), 1);
  }
  pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) {
    ::setpgid(0, 0);
    return;
  }
  ::setpgid(child, child);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (::kill(-child, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (::kill(-child, 0) == 0) ::kill(-child, SIGKILL);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void report(const Options& o) {
  std::vector<double> round_us;
  for (std::size_t i = 1; i < g_rec.arrivals.size(); ++i) round_us.push_back(micros(g_rec.arrivals[i] - g_rec.arrivals[i - 1]));
  auto round = bench::summarize(round_us);
  auto native = bench::summarize(g_rec.native_us);
  double total_ms = micros(g_rec.arrivals.back() - g_rec.arrivals.front()) / 1000.0;
  std::printf("bridge: %d calls (after %d warm-up), %u cores\n", o.calls, o.warmup, std::thread::hardware_concurrency());
  std::printf("  %-34s %10s %10s %10s %10s\n", "phase (us)", "p50", "p90", "p99", "max");
  auto row = [](const char* label, const bench::Summary& v) {
    std::printf("  %-34s %10.1f %10.1f %10.1f %10.1f\n", label, v.p50, v.p90, v.p99, v.max);
  };
  row("native (message -> reply sent)", native);
  row("  dispatch (message -> handler)", bench::summarize(g_rec.dispatch_us));
  row("  reply (handler -> reply sent)", bench::summarize(g_rec.reply_us));
  row("round trip (message -> next)", round);
  std::printf("  total %.1f ms for %zu round trips: %.1f us per call\n", total_ms, round_us.size(),
              total_ms * 1000.0 / static_cast<double>(round_us.size()));
  bench::result_line("bridge.native_p50", native.p50, "us");
  bench::result_line("bridge.native_p99", native.p99, "us");
  bench::result_line("bridge.round_trip_p50", round.p50, "us");
  bench::result_line("bridge.round_trip_p99", round.p99, "us");
  bench::result_line("bridge.wall_per_call", total_ms * 1000.0 / static_cast<double>(round_us.size()), "us");
  std::fflush(stdout);
}

bool handle(const Options& o, const shell::AppHandlePtr& app, shell::Invoke call) {
  auto entry = Clock::now();
  auto arrival = g_rec.last_arrival;
  if (call.command == "bench_warm") {
    call.resolver->resolve(call.args.value("i", -1));
  } else if (call.command == "bench_begin") {
    g_rec.arrivals.reserve(static_cast<std::size_t>(o.calls) + 1);
    for (auto* v : {&g_rec.native_us, &g_rec.dispatch_us, &g_rec.reply_us}) v->reserve(static_cast<std::size_t>(o.calls));
    call.resolver->resolve(nullptr);
  } else if (call.command == "bench_ping") {
    g_rec.arrivals.push_back(arrival);
    call.resolver->resolve(call.args.value("i", -1));
    // The reply has been handed to WebKit once resolve returns on the main thread.
    auto sent = Clock::now();
    g_rec.native_us.push_back(micros(sent - arrival));
    g_rec.dispatch_us.push_back(micros(entry - arrival));
    g_rec.reply_us.push_back(micros(sent - entry));
  } else if (call.command == "bench_done") {
    g_rec.arrivals.push_back(arrival);
    call.resolver->resolve(nullptr);
    if (g_rec.hook_hits == 0) {
      std::fprintf(stderr, "bridge_bench: the emission hook never ran; no native arrival times\n");
      app->exit(1);
      return true;
    }
    report(o);
    app->exit(g_rec.native_us.size() == static_cast<std::size_t>(o.calls) ? 0 : 1);
  } else if (call.command == "bench_error") {
    std::fprintf(stderr, "bridge_bench: page failed: %s\n", call.args.value("message", std::string("?")).c_str());
    call.resolver->resolve(nullptr);
    app->exit(1);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  run_in_private_home();

  static const std::vector<std::uint8_t> page = brotli(bench_page(options));
  static const shell::Asset assets[] = {{"/index.html", page}};
  auto context = generated_app_context();
  context.assets = assets;

  auto built = shell::Builder()
                   .invoke_handler([options](const shell::AppHandlePtr& app, shell::Invoke call) {
                     return handle(options, app, std::move(call));
                   })
                   .build(std::move(context));
  if (!built) {
    std::fprintf(stderr, "bridge_bench: %s\n", built.error().c_str());
    finish(2);
  }
  // Emission hooks run before every handler of the signal, so this marks the message's arrival
  // ahead of the shell's own parsing and routing.
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER));
  guint signal = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
  if (signal == 0) {
    std::fprintf(stderr, "bridge_bench: no script-message-with-reply-received signal\n");
    finish(2);
  }
  g_signal_add_emission_hook(signal, 0, on_script_message, nullptr, nullptr);

  // A page that never finishes must not hang the run.
  std::thread([timeout = options.timeout_s] {
    std::this_thread::sleep_for(std::chrono::seconds(timeout));
    std::fprintf(stderr, "bridge_bench: no result after %d s\n", timeout);
    finish(3);
  }).detach();

  finish((*built)->run([](const shell::AppHandlePtr&, shell::RunEvent) {}));
}
