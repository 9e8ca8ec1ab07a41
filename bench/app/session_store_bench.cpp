// Session records: persist_turn lines per second and loading a session of 100,000 turns, each next
// to a baseline measured in the same run (a raw append on an open file; a raw read of the file), so
// the ratio shows what the command itself costs.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "session_store/session_store.hpp"

namespace {

namespace fs = std::filesystem;

// A turn record of typical size (about 600 bytes).
const std::string kTurn =
    R"json({"ts":1787000000123,"question":"How would you scale the ingestion pipeline if traffic tripled overnight?",)json"
    R"json("topic":"system design","cards_count":3,"cards":[{"type":"answer","text":"Partition the queue by tenant and )json"
    R"json(scale consumers horizontally; keep writes idempotent."},{"type":"code","text":"consumers = max(4, lag / 5000)"},)json"
    R"json({"type":"followup","text":"Ask about their current peak-to-average ratio."}],"raw":null,"latency_ms":840,)json"
    R"json("prior_card_types":"answer,code,followup","prior_had_code":true,"engine":"fast","cached":false,"cosine":null})json";

// Makes a new directory on each call, which the caller must remove. mkdtemp() replaces the X
// characters inside pattern, so pattern holds the real path afterwards.
fs::path bench_dir() {
  std::string pattern = (fs::temp_directory_path() / "sonavox-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

void BM_PersistTurn(benchmark::State& state) {
  auto dir = bench_dir();
  for (auto _ : state) {
    auto path = session_store::append_record(dir, session_store::Record::turn, "hud-2026-08-18T09-04-05", kTurn);
    benchmark::DoNotOptimize(path);
  }
  // One item is one record, so the reported rate is in turns per second.
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_PersistTurn);

void BM_BaselineAppendOnOpenFile(benchmark::State& state) {
  auto dir = bench_dir();
  // Opened once, ahead of the timed loop, so the loop measures nothing but write().
  int fd = ::open((dir / "turns.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // The newline is joined beforehand so that each record takes a single write.
  std::string line = kTurn + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_BaselineAppendOnOpenFile);

// Owns a temporary directory with one prepared session file. Its users construct it before the
// timed loop, so writing and removing the file do not count towards the result.
struct HundredThousandTurns {
  HundredThousandTurns() : dir(bench_dir()) {
    auto session = dir / "sessions" / "hud-1";
    fs::create_directories(session);
    // The stream is closed when the constructor ends, so the file is complete before a benchmark
    // reads it.
    std::ofstream out(session / "turns.jsonl", std::ios::binary);
    for (int i = 0; i < 100'000; ++i) out << kTurn << '\n';
  }
  ~HundredThousandTurns() { fs::remove_all(dir); }
  fs::path dir;
};

void BM_Load100kTurns(benchmark::State& state) {
  HundredThousandTurns fixture;
  for (auto _ : state) {
    auto lines = session_store::load_turns(fixture.dir, "hud-1");
    // Checking the count keeps a failed or short load from passing as a fast one.
    if (!lines || lines->size() != 100'000) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(lines);
  }
  // Counts turns and not loads, in both benchmarks on this file, so their rates can be compared
  // directly.
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_Load100kTurns)->Unit(benchmark::kMillisecond);

void BM_BaselineReadFile100kTurns(benchmark::State& state) {
  HundredThousandTurns fixture;
  auto path = fixture.dir / "sessions/hud-1/turns.jsonl";
  for (auto _ : state) {
    // Allocating and zero-filling the string happens in each round, so it is part of the
    // baseline's time along with opening and reading the file.
    std::string text(fs::file_size(path), '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    benchmark::DoNotOptimize(::read(fd, text.data(), text.size()));
    ::close(fd);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_BaselineReadFile100kTurns)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
