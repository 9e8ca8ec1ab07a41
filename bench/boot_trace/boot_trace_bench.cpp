// boot_trace::step costs one open, one write and one close per line, plus the stderr echo: no
// buffering, so the trace is complete up to the last step when the process dies. This measures it
// against the floor of the same unbuffered file append.
//
// Run: build/bench/boot_trace/boot_trace_bench   (stderr goes to /dev/null for the whole run)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "boot_trace/boot_trace.hpp"

namespace {

std::filesystem::path bench_file() {
  static const auto path = [] {
    auto dir = std::filesystem::temp_directory_path() / ("boot-trace-bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir / "boot-trace.log";
  }();
  return path;
}

const std::string kLine = boot_trace::format_line(std::chrono::milliseconds(1234), "ipc", "HANDLER got get_app_version");

// Baseline: the same bytes appended with a bare open/write/close.
void BM_RawAppend(benchmark::State& state) {
  auto path = bench_file();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    benchmark::DoNotOptimize(::write(fd, kLine.data(), kLine.size()));
    ::close(fd);
  }
}
BENCHMARK(BM_RawAppend);

void BM_FormatLine(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(boot_trace::format_line(std::chrono::milliseconds(1234), "ipc", "HANDLER got get_app_version"));
}
BENCHMARK(BM_FormatLine);

// A whole step: format, append to the file, echo to stderr.
void BM_Step(benchmark::State& state) {
  auto path = bench_file();
  for (auto _ : state)
    boot_trace::append_line(path, boot_trace::format_line(std::chrono::milliseconds(1234), "ipc",
                                                          "HANDLER got get_app_version"));
}
BENCHMARK(BM_Step);

}  // namespace

int main(int argc, char** argv) {
  // The stderr echo would flood the terminal; /dev/null keeps its write syscall in the measurement.
  int null = ::open("/dev/null", O_WRONLY);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(null, STDERR_FILENO);
  benchmark::Initialize(&argc, argv);
  // Results go to stdout.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::dup2(saved, STDERR_FILENO);
  std::filesystem::remove_all(bench_file().parent_path());
  return 0;
}
