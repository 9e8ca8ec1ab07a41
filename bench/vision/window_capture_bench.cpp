// The window list and one capture of a 1280x720 window, against the X11 tools that dump the same
// window, in one run on one private Xvfb:
//   BM_ListWindows        vision_capture::list_windows (the picker's list)
//   BM_ListAndCapturePng  vision_capture::capture_window: a fresh list, the image, the PNG
//   BM_CaptureCommand     capture_window_png as the page calls it: the above on the blocking pool,
//                         answered as a JSON array of byte values
//   BM_Xwd                xwd -id W (raw dump, no PNG), a process per capture
//   BM_ImportPng          import -window W png:- (ImageMagick), a process per capture
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform_screen/x11_screen.hpp"
#include "process/child.hpp"
#include "screen_testing/private_display.hpp"
#include "vision_capture/vision_capture.hpp"

namespace {

using screen_testing::PrivateDisplay;
using screen_testing::Rgb;

struct Desktop {
  PrivateDisplay display{1920, 1080};
  xcb_window_t target = 0;

  Desktop() {
    if (!display.ok()) {
      std::fprintf(stderr, "window_capture_bench: the private Xvfb did not start\n");
      std::exit(1);
    }
    // Twenty other windows, so the list is not trivially short.
    for (int i = 0; i < 20; ++i)
      display.create({40 * i, 30 * i, 400, 300, Rgb{40, static_cast<std::uint8_t>(10 * i), 90},
                      "App " + std::to_string(i), "Document " + std::to_string(i)});
    target = display.create({100, 80, 1280, 720, Rgb{250, 250, 248}, "Browser", "Coding problem"});
    // Lines of "words": dark runs on a light page, as a page of text compresses.
    std::mt19937 random(7);
    for (int line = 0; line < 40; ++line) {
      int x = 24;
      while (x < 1200) {
        const int word = 12 + static_cast<int>(random() % 60);
        display.fill(target, x, 20 + line * 17, word, 9, Rgb{30, 30, 40});
        x += word + 8;
      }
    }
    display.fill(target, 900, 100, 300, 200, Rgb{70, 130, 200});
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

vision_capture::ScreenPtr screen() { return platform_screen::make_x11_screen(desktop().display.name()); }

void run_tool(benchmark::State& state, const std::string& program, const std::vector<std::string>& args) {
  for (auto _ : state) {
    auto child = process::spawn(
        {program, args, {}, {}, process::Stdio::null, process::Stdio::null, process::Stdio::null});
    if (!child) {
      state.SkipWithError(("cannot run " + program + ": " + child.error()).c_str());
      return;
    }
    auto status = child->wait();
    if (!status || status->code != 0) {
      state.SkipWithError((program + " failed").c_str());
      return;
    }
  }
}

void BM_ListWindows(benchmark::State& state) {
  auto s = screen();
  for (auto _ : state) {
    auto listed = vision_capture::list_windows(s);
    if (!listed) return state.SkipWithError(listed.error().text().c_str());
    benchmark::DoNotOptimize(listed->size());
  }
}

void BM_ListAndCapturePng(benchmark::State& state) {
  auto s = screen();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = vision_capture::capture_window(s, desktop().target);
    if (!png) return state.SkipWithError(png.error().text().c_str());
    bytes = png->size();
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}

void BM_CaptureCommand(benchmark::State& state) {
  auto s = screen();
  for (auto _ : state) {
    auto json = vision_capture::capture_window_png(s, desktop().target);
    if (!json) return state.SkipWithError(json.error().c_str());
    benchmark::DoNotOptimize(json->size());
  }
}

void BM_Xwd(benchmark::State& state) {
  run_tool(state, "xwd", {"-silent", "-display", desktop().display.name(), "-id", std::to_string(desktop().target)});
}

void BM_ImportPng(benchmark::State& state) {
  run_tool(state, "import",
           {"-display", desktop().display.name(), "-window", std::to_string(desktop().target), "png:-"});
}

BENCHMARK(BM_ListWindows)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAndCapturePng)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureCommand)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xwd)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportPng)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
