/*
 * Follows the rendering choice from its inputs to its effects. Two tests hand made-up facts to
 * choose_rendering and compare the painting, the reason, the thread count and the line that
 * describe_rendering makes of them. Two more check how the facts are gathered, from a temporary
 * device tree and from environment variables. The last gives a finished choice to
 * rendering_environment and expects the settings it should add. Tests that read variables share
 * one pointer to the current case's map, which has to be set before each call.
 */
#include "shell/rendering.hpp"

#include <gtest/gtest.h>

#include <map>

#include "test_support/temp_dir.hpp"

namespace {

using shell::GraphicsFacts;
using shell::Painting;

// The environment a case reads through `lookup` (an EnvLookup is a plain function pointer).
const std::map<std::string, std::string>* environment = nullptr;

// Answers as getenv does: null for a name that is absent, but an empty string for one set to
// nothing, so cases can tell the two apart. The returned pointer leads into the map's own string
// and lasts only as long as the case. `environment` must already point to a map, since it is
// dereferenced unchecked.
const char* lookup(const char* name) {
  auto it = environment->find(name);
  return it == environment->end() ? nullptr : it->second.c_str();
}

// The rows also fix which fact wins. A software GL request beats a present i915, and in the last
// row a WebKit switch beats a missing GPU, an indirect display and a software request all at once,
// with only the switch named in the reason.
TEST(ChooseRendering, PaintsOnTheCpuWhereTheGpuPathWouldRunOnSoftwareGl) {
  struct Case {
    const char* what;
    GraphicsFacts facts;
    Painting want;
    std::string reason;
  };
  // The facts are given by position: render node drivers, whether the display renders directly,
  // the software GL request, the WebKit switch. One real driver is enough for the GPU, so amdgpu
  // with vgem reports only amdgpu, while virtio_gpu with vgem falls back to the CPU and lists
  // both.
  const Case cases[] = {
      {"a GPU and a display that renders directly", {{"i915"}, true, {}, {}}, Painting::gpu, "GPU: i915"},
      {"a second GPU beside a virtual one", {{"amdgpu", "vgem"}, true, {}, {}}, Painting::gpu, "GPU: amdgpu"},
      {"no render node (a plain VM, a container)", {{}, true, {}, {}}, Painting::cpu, "no GPU: no DRM render node"},
      {"virtual render nodes only",
       {{"virtio_gpu", "vgem"}, true, {}, {}},
       Painting::cpu,
       "no GPU: render nodes of virtio_gpu, vgem only"},
      {"a node whose driver cannot be read", {{"?"}, true, {}, {}}, Painting::cpu, "no GPU: render nodes of ? only"},
      {"a GPU behind a virtual X server (Xvfb, Xvnc)",
       {{"nouveau"}, false, {}, {}},
       Painting::cpu,
       "the display renders indirectly (no DRI3): frames of the GPU would be copied"},
      {"software GL asked for on a GPU",
       {{"i915"}, true, "LIBGL_ALWAYS_SOFTWARE=1", {}},
       Painting::cpu,
       "software GL asked for: LIBGL_ALWAYS_SOFTWARE=1"},
      {"WebKit's own switch wins over everything",
       {{}, false, "GALLIUM_DRIVER=llvmpipe", "WEBKIT_FORCE_COMPOSITING_MODE=1"},
       Painting::webkit,
       "WEBKIT_FORCE_COMPOSITING_MODE=1 is set"},
  };
  for (const auto& c : cases) {
    auto got = shell::choose_rendering(c.facts);
    EXPECT_EQ(got.painting, c.want) << c.what;
    EXPECT_EQ(got.reason, c.reason) << c.what;
  }
  // With no thread count in the choice, the line ends after the reason and says nothing of
  // llvmpipe.
  EXPECT_EQ(shell::describe_rendering({Painting::cpu, "no GPU: no DRM render node"}),
            "[hud] rendering: painting on the CPU (no GPU: no DRM render node)");
}

// llvmpipe starts a rasteriser thread per CPU; compositing the HUD's window, threads past the second
// cost CPU every frame without making the frames sooner.
TEST(ChooseRendering, CompositesOnTwoLlvmpipeThreadsAtMostWhereLlvmpipeComposites) {
  struct Case {
    const char* what;
    GraphicsFacts facts;
    // Empty means that no count is imposed, be it because a GPU composites, a switch decides, the
    // person chose, or the CPUs are too few for a limit to matter.
    std::optional<unsigned> threads;
    std::string line;
  };
  // Two more facts follow the four above: the number of CPUs to run on and the person's own thread
  // setting. 8 and 3 CPUs both come down to 2 threads, while 2 CPUs leave the count empty because
  // the limit would change nothing.
  const Case cases[] = {
      {"no GPU, 8 CPUs",
       {{}, true, {}, {}, 8, {}},
       2u,
       "[hud] rendering: painting on the CPU (no GPU: no DRM render node); llvmpipe compositing on 2 threads (8 CPUs "
       "to run on)"},
      {"software GL asked for, 3 CPUs",
       {{"i915"}, true, "GALLIUM_DRIVER=llvmpipe", {}, 3, {}},
       2u,
       "[hud] rendering: painting on the CPU (software GL asked for: GALLIUM_DRIVER=llvmpipe); llvmpipe compositing "
       "on 2 threads (3 CPUs to run on)"},
      {"two CPUs: llvmpipe's own count is no more",
       {{}, true, {}, {}, 2, {}},
       std::nullopt,
       "[hud] rendering: painting on the CPU (no GPU: no DRM render node)"},
      {"the person set the thread count",
       {{}, true, {}, {}, 8, "LP_NUM_THREADS=4"},
       std::nullopt,
       "[hud] rendering: painting on the CPU (no GPU: no DRM render node); llvmpipe threads as LP_NUM_THREADS=4 "
       "says"},
      {"a GPU composites",
       {{"i915"}, true, {}, {}, 8, {}},
       std::nullopt,
       "[hud] rendering: painting and compositing on the GPU (GPU: i915)"},
      {"a WebKit switch decides",
       {{}, true, {}, "WEBKIT_DISABLE_COMPOSITING_MODE=1", 8, {}},
       std::nullopt,
       "[hud] rendering: as WebKit's switch says (WEBKIT_DISABLE_COMPOSITING_MODE=1 is set)"},
  };
  for (const auto& c : cases) {
    auto got = shell::choose_rendering(c.facts);
    EXPECT_EQ(got.software_gl_threads, c.threads) << c.what;
    EXPECT_EQ(shell::describe_rendering(got), c.line) << c.what;
  }
}

TEST(ReadRenderNodeDrivers, ReadsTheDriverOfEveryRenderNodeAndNothingElse) {
  test_support::TempDir root;
  const auto dev = root.path() / "dev/dri";
  const auto sys = root.path() / "sys/class/drm";
  std::filesystem::create_directories(dev);
  // Empty regular files take the place of device nodes, so the reader has to go by their names.
  for (const char* node : {"card0", "renderD128", "renderD129", "renderD130"}) test_support::write_file(dev / node, "");
  const auto drivers = root.path() / "sys/bus/pci/drivers";
  for (const auto& [node, driver] :
       std::map<std::string, std::string>{{"renderD128", "i915"}, {"renderD129", "vgem"}}) {
    std::filesystem::create_directories(drivers / driver);
    std::filesystem::create_directories(sys / node / "device");
    // The driver's name is found only as the last part of this link's target, as sysfs lays it
    // out.
    std::filesystem::create_directory_symlink(drivers / driver, sys / node / "device" / "driver");
  }
  // renderD130 has no driver link to read; card0 is a display node, not a render node
  EXPECT_EQ(shell::read_render_node_drivers(dev, sys), (std::vector<std::string>{"?", "i915", "vgem"}));
  // A missing device folder gives an empty list instead of a failure, which choose_rendering then
  // reports as no DRM render node.
  EXPECT_EQ(shell::read_render_node_drivers(root.path() / "missing", sys), std::vector<std::string>{});
}

TEST(ReadRenderingEnvironment, TakesSoftwareGlRequestsAndWebKitSwitches) {
  struct Case {
    std::map<std::string, std::string> env;
    // The default lets rows that don't concern the thread count leave it out.
    std::optional<std::string> software, webkit, threads = {};
  };
  // The value matters, not just the name: LIBGL_ALWAYS_SOFTWARE=0 and a hardware GALLIUM_DRIVER
  // are no requests for software GL, and empty values count as unset. LP_NUM_THREADS=0 is still
  // taken, as a zero there is a choice too.
  const Case cases[] = {
      {{}, {}, {}},
      {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, "LIBGL_ALWAYS_SOFTWARE=1", {}},
      {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, {}, {}},
      {{{"GALLIUM_DRIVER", "llvmpipe"}}, "GALLIUM_DRIVER=llvmpipe", {}},
      {{{"GALLIUM_DRIVER", "iris"}}, {}, {}},
      {{{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, {}, "WEBKIT_DISABLE_COMPOSITING_MODE=1"},
      {{{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}, {"GALLIUM_DRIVER", "softpipe"}},
       "GALLIUM_DRIVER=softpipe",
       "WEBKIT_FORCE_COMPOSITING_MODE=1"},
      {{{"WEBKIT_FORCE_COMPOSITING_MODE", ""}}, {}, {}},
      {{{"LP_NUM_THREADS", "0"}}, {}, {}, "LP_NUM_THREADS=0"},
      {{{"LP_NUM_THREADS", ""}}, {}, {}},
  };
  for (const auto& c : cases) {
    environment = &c.env;
    // Fresh facts for each case, so that a value found in one row can't pass for a result of the
    // next.
    GraphicsFacts facts;
    shell::read_rendering_environment(facts, lookup);
    EXPECT_EQ(facts.software_gl_request, c.software);
    EXPECT_EQ(facts.webkit_switch, c.webkit);
    EXPECT_EQ(facts.software_gl_threads_request, c.threads);
  }
}

// On the CPU the web processes rasterise with Skia's CPU backend and keep compositing (the
// non-composited mode leaves stale pixels on a transparent window) on the chosen llvmpipe threads;
// a value the person set stays.
TEST(RenderingEnvironment, TheCpuChoiceAsksForCpuRasterAndLlvmpipeThreadsUnlessTheEnvironmentSaysOtherwise) {
  using shell::EnvSetting;
  using Settings = std::vector<EnvSetting>;
  const EnvSetting raster{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}, two_threads{"LP_NUM_THREADS", "2"};
  struct Case {
    const char* what;
    Painting painting;
    std::optional<unsigned> threads;
    std::map<std::string, std::string> env;
    // Only what must be added, in this order, since vectors compare element by element: raster
    // first, then threads.
    Settings want;
  };
  // Each setting is held back on its own: a raster value of 0 from the person drops the raster
  // setting but keeps the thread count, and the other way round. An empty LP_NUM_THREADS doesn't
  // count as a choice, so both are still added.
  const Case cases[] = {
      {"no GPU", Painting::cpu, 2u, {}, {raster, two_threads}},
      {"no GPU, two CPUs", Painting::cpu, std::nullopt, {}, {raster}},
      {"no GPU, the person chose the raster",
       Painting::cpu,
       2u,
       {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}},
       {two_threads}},
      {"no GPU, the person chose the threads", Painting::cpu, 2u, {{"LP_NUM_THREADS", "3"}}, {raster}},
      {"no GPU, an empty thread count", Painting::cpu, 2u, {{"LP_NUM_THREADS", ""}}, {raster, two_threads}},
      {"a GPU", Painting::gpu, std::nullopt, {}, {}},
      {"a WebKit switch decides", Painting::webkit, std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    environment = &c.env;
    // The reason is filler here; the expected settings depend on the painting, the thread count
    // and the variables.
    auto got = shell::rendering_environment({c.painting, "why", c.threads}, lookup);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

}  // namespace
