// Command-name matching: the dispatcher's match by name length against a hash map from names to
// commands (the usual alternative), both over the same mix of names, measured in the same run.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "dispatcher/catalogue.hpp"

namespace {

// What the page sends most (persist_turn, persist_transcript), plus a few others and a miss.
const std::vector<std::string> kMix = {"persist_transcript", "persist_turn", "persist_transcript", "sidecar_control",
                                       "get_zarn_ws_url",    "boot_trace",   "persist_transcript", "plugin:event|emit",
                                       "read_env",           "set_click_through"};

void BM_MatchByLength(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& name : kMix) benchmark::DoNotOptimize(dispatcher::match_command(name));
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kMix.size()));
}
BENCHMARK(BM_MatchByLength);

void BM_BaselineHashMap(benchmark::State& state) {
  std::unordered_map<std::string, const dispatcher::Command*> table;
  for (const auto& command : dispatcher::catalogue()) table.emplace(std::string(command.name), &command);
  for (auto _ : state)
    for (const auto& name : kMix) benchmark::DoNotOptimize(table.find(name));
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kMix.size()));
}
BENCHMARK(BM_BaselineHashMap);

}  // namespace

BENCHMARK_MAIN();
