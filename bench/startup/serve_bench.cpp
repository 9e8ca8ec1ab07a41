// Serving the HUD's script from the embedded Brotli table, through shell::serve_asset: the same
// call the scheme handler makes for every request (path mapping, table lookup, Brotli decoding in
// 4096-byte steps, nothing cached).
//   BM_ServeSynthetic      a generated ~400 KB script, compressed at quality 11 like the build does
//   BM_ServeEmbeddedMainJs the main.js actually embedded in this build's table
//   BM_DecodeOneShot       the floor: the same bytes decoded in one call into a buffer of the right
//                          size, so serve/one-shot is the price of streaming and of the lookup
// Items are requests, bytes are decoded bytes (MB/s in the output).
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "app_config/context.hpp"
#include "shell/assets.hpp"

namespace {

constexpr std::size_t kScriptSize = 400 * 1024;

// Script-like text with the mix a bundled front end has: keywords and a few thousand identifiers
// of skewed popularity, string literals, numbers, comments and indentation. Tuned to compress about
// as well as the real bundle does at quality 11 (a little over 3:1). Deterministic, so every run
// serves the same bytes.
std::string generate_script(std::size_t size) {
  static const char* kKeywords[] = {"const", "let", "function", "return", "if", "else", "await", "async",
                                    "null", "true", "false", "this", "new", "for", "of", "typeof"};
  static const char* kOps[] = {" = ", " === ", " + ", ".", "(", ")", ", ", "; ", " && ", " || ", " ? ", " : ",
                               " => ", "[", "]", " { ", " }"};
  std::mt19937 rng(20261217);
  auto random_word = [&](std::size_t min, std::size_t max) {
    std::string w;
    auto n = min + rng() % (max - min + 1);
    for (std::size_t i = 0; i < n; ++i) w += static_cast<char>((i > 0 && rng() % 5 == 0 ? 'A' : 'a') + rng() % 26);
    return w;
  };
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back(random_word(3, 14));
  // Squaring a uniform draw favours the first names, as real code reuses a few names a lot.
  auto name = [&]() -> const std::string& {
    double u = static_cast<double>(rng()) / static_cast<double>(std::mt19937::max());
    return names[static_cast<std::size_t>(u * u * static_cast<double>(names.size() - 1))];
  };
  auto pick = [&](auto& table) { return table[rng() % std::size(table)]; };
  auto indent = [](int depth) {
    std::string text(1, '\n');
    text.append(static_cast<std::size_t>(depth) * 2, ' ');
    return text;
  };
  std::string out;
  out.reserve(size + 256);
  int depth = 0;
  while (out.size() < size) {
    switch (rng() % 12) {
      case 0:
        // Nesting stays shallow, as in real code; a runaway depth would turn into long runs of blanks.
        if (depth >= 5) {
          out += indent(--depth) + "}";
          break;
        }
        out += indent(depth) + "function " + name() + "(" + name() + ", " + name() + ") {";
        ++depth;
        break;
      case 1:
        if (depth > 0) out += indent(--depth) + "}";
        break;
      case 2:
        out += " \"" + name() + " " + random_word(2, 9) + "-" + std::to_string(rng() % 100000) + "\"";
        break;
      case 3:
        out += indent(depth) + "// " + name() + " " + name() + " " + random_word(2, 8) + " " + name();
        break;
      case 4:
        out += std::to_string(rng() % 65536);
        break;
      case 5:
        out += indent(depth) + pick(kKeywords) + " " + name() + " = ";
        break;
      case 6:
        out += pick(kKeywords) + std::string(" ");
        break;
      default:
        out += name() + pick(kOps);
    }
  }
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> compress_q11(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()))
    std::abort();
  out.resize(size);
  return out;
}

struct SyntheticTable {
  std::string script = generate_script(kScriptSize);
  std::vector<std::uint8_t> page = compress_q11("<!doctype html><title>hud</title><script src=main.js></script>");
  std::vector<std::uint8_t> main_js = compress_q11(script);
  // Sorted by key, as the generator writes the real table.
  std::vector<shell::Asset> assets{{"/index.html", page}, {"/main.js", main_js}};
};

const SyntheticTable& synthetic() {
  static const SyntheticTable table;
  return table;
}

void serve(benchmark::State& state, std::span<const shell::Asset> table) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto served = shell::serve_asset(table, "/main.js");
    if (!served || served->content_type != "text/javascript") {
      state.SkipWithError(served ? "wrong content type" : served.error().c_str());
      return;
    }
    bytes = served->body.size();
    benchmark::DoNotOptimize(served->body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["decoded_KB"] = static_cast<double>(bytes) / 1024.0;
  const shell::Asset* stored = shell::find_asset(table, "/main.js");
  state.counters["stored_KB"] = static_cast<double>(stored->brotli.size()) / 1024.0;
}

void BM_ServeSynthetic(benchmark::State& state) {
  const auto& t = synthetic();
  auto check = shell::serve_asset(t.assets, "/main.js");
  if (!check || std::string(check->body.begin(), check->body.end()) != t.script) {
    state.SkipWithError("the served script differs from the generated one");
    return;
  }
  serve(state, t.assets);
}
BENCHMARK(BM_ServeSynthetic)->Unit(benchmark::kMillisecond);

void BM_ServeEmbeddedMainJs(benchmark::State& state) {
  static const shell::Context context = generated_app_context();
  if (!shell::find_asset(context.assets, "/main.js")) {
    state.SkipWithError("this build embeds no main.js");
    return;
  }
  serve(state, context.assets);
}
BENCHMARK(BM_ServeEmbeddedMainJs)->Unit(benchmark::kMillisecond);

void BM_DecodeOneShot(benchmark::State& state) {
  const auto& t = synthetic();
  std::vector<std::uint8_t> out(t.script.size());
  for (auto _ : state) {
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(t.main_js.size(), t.main_js.data(), &size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
        size != t.script.size()) {
      state.SkipWithError("one-shot decode failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.script.size()));
}
BENCHMARK(BM_DecodeOneShot)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
