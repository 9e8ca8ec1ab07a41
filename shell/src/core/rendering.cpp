/*
 * Decides whether pages are painted on the GPU or the CPU and turns that into environment
 * variables and a log line. The two read_ functions gather facts from the file system and the
 * environment; choose_rendering works on those facts alone, and its RenderingChoice then feeds
 * describe_rendering, composited_scrolling and apply_rendering. The choice has to be applied
 * before WebKit and Mesa read their variables, since a later change does not reach settings
 * already read.
 */
#include "shell/rendering.hpp"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace shell {
namespace {

// Drivers of hardware that paints: anything else with a render node (vgem, vkms, a virtual
// machine's display adapter whose 3D may be missing) is taken as no GPU, since painting on the CPU
// costs a real GPU little and llvmpipe costs a machine without one a great deal.
constexpr std::array<std::string_view, 15> kGpuDrivers{"i915",   "xe",         "amdgpu", "radeon",   "nouveau",
                                                       "nvidia", "nvidia-drm", "msm",    "panfrost", "panthor",
                                                       "lima",   "v3d",        "vc4",    "etnaviv",  "tegra"};

bool is_gpu_driver(std::string_view driver) {
  return std::find(kGpuDrivers.begin(), kGpuDrivers.end(), driver) != kGpuDrivers.end();
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// An unset variable and an empty one both give nullopt. Otherwise the text is "NAME=value", ready
// to be quoted in a reason.
std::optional<std::string> set_variable(EnvLookup getenv, const char* name) {
  const char* value = getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(name) + "=" + value;
}

constexpr const char* kSoftwareGlThreads = "LP_NUM_THREADS";

// The order of the checks is their priority: WebKit's own switch beats a request for software GL,
// and both beat what the hardware offers. The driver checks come before the display check, so a
// machine without a GPU is reported as such even when the display renders indirectly too.
RenderingChoice choose_painting(const GraphicsFacts& facts) {
  if (facts.webkit_switch) return {Painting::webkit, *facts.webkit_switch + " is set"};
  if (facts.software_gl_request) return {Painting::cpu, "software GL asked for: " + *facts.software_gl_request};
  if (facts.render_node_drivers.empty()) return {Painting::cpu, "no GPU: no DRM render node"};
  // One known driver is enough: {"i915", "vgem"} gives "GPU: i915", while {"?", "vgem"} falls
  // through to the CPU.
  auto gpu = std::find_if(facts.render_node_drivers.begin(), facts.render_node_drivers.end(),
                          [](const std::string& d) { return is_gpu_driver(d); });
  if (gpu == facts.render_node_drivers.end())
    return {Painting::cpu, "no GPU: render nodes of " + joined(facts.render_node_drivers) + " only"};
  if (!facts.display_direct_rendering)
    return {Painting::cpu, "the display renders indirectly (no DRI3): frames of the GPU would be copied"};
  return {Painting::gpu, "GPU: " + *gpu};
}

// Two rasteriser threads at most: each further one adds CPU to every frame without making it sooner,
// while a single one takes most of a frame's time to composite the window on a loaded
// machine, so the frame that shows an answer's first text waits for it.
constexpr unsigned kSoftwareGlThreadsAtMost = 2;

// With 8 CPUs and no request this sets 2 threads; with 1 or 2 CPUs both fields stay empty and
// llvmpipe keeps its own default.
void choose_software_gl_threads(const GraphicsFacts& facts, RenderingChoice& choice) {
  if (choice.painting != Painting::cpu) return;
  // The user's own value wins: software_gl_threads stays unset, so rendering_environment leaves
  // the variable alone.
  if (facts.software_gl_threads_request) {
    choice.threads_reason = "llvmpipe threads as " + *facts.software_gl_threads_request + " says";
  } else if (facts.cpus > kSoftwareGlThreadsAtMost) {
    choice.software_gl_threads = kSoftwareGlThreadsAtMost;
    choice.threads_reason = "llvmpipe compositing on " + std::to_string(kSoftwareGlThreadsAtMost) + " threads (" +
                            std::to_string(facts.cpus) + " CPUs to run on)";
  }
}

}  // namespace

// Painting is chosen first because the thread count depends on it.
RenderingChoice choose_rendering(const GraphicsFacts& facts) {
  auto choice = choose_painting(facts);
  choose_software_gl_threads(facts, choice);
  return choice;
}

bool composited_scrolling(const RenderingChoice& choice) { return choice.painting != Painting::cpu; }

std::string describe_rendering(const RenderingChoice& choice) {
  const char* how = choice.painting == Painting::gpu   ? "painting and compositing on the GPU"
                    : choice.painting == Painting::cpu ? "painting on the CPU"
                                                       : "as WebKit's switch says";
  auto line = std::string("[hud] rendering: ") + how + " (" + choice.reason + ")";
  if (!choice.threads_reason.empty()) line += "; " + choice.threads_reason;
  return line;
}

std::vector<std::string> read_render_node_drivers(const std::filesystem::path& dev_dri,
                                                  const std::filesystem::path& sys_class_drm) {
  std::vector<std::string> drivers;
  std::error_code ec;
  // With an error code, a folder that cannot be opened gives an empty range instead of an
  // exception, and so an empty list: "no DRM render node".
  for (const auto& entry : std::filesystem::directory_iterator(dev_dri, ec)) {
    const auto node = entry.path().filename().string();
    if (!node.starts_with("renderD")) continue;
    std::error_code link_ec;
    // The link's last component is the driver's name: a target ending in "drivers/i915" gives
    // "i915". An unreadable link becomes "?", which matches no GPU driver but still shows in the
    // reason that a node exists.
    auto driver = std::filesystem::read_symlink(sys_class_drm / node / "device" / "driver", link_ec);
    drivers.push_back(link_ec ? "?" : driver.filename().string());
  }
  // Directory order is arbitrary; sorting keeps the chosen GPU and the logged text the same from
  // run to run.
  std::sort(drivers.begin(), drivers.end());
  return drivers;
}

void read_rendering_environment(GraphicsFacts& facts, EnvLookup getenv) {
  // The first variable that is set wins, so the disabling switch is the one reported when both
  // are.
  for (const char* name : {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_FORCE_COMPOSITING_MODE"})
    if (!facts.webkit_switch) facts.webkit_switch = set_variable(getenv, name);
  if (const char* v = getenv("LIBGL_ALWAYS_SOFTWARE"); v && std::string_view(v) != "" && std::string_view(v) != "0")
    facts.software_gl_request = std::string("LIBGL_ALWAYS_SOFTWARE=") + v;
  // Checked second, so its text replaces that of LIBGL_ALWAYS_SOFTWARE when both apply.
  if (const char* v = getenv("GALLIUM_DRIVER");
      v && (std::string_view(v) == "llvmpipe" || std::string_view(v) == "softpipe"))
    facts.software_gl_request = std::string("GALLIUM_DRIVER=") + v;
  facts.software_gl_threads_request = set_variable(getenv, kSoftwareGlThreads);
}

std::vector<EnvSetting> rendering_environment(const RenderingChoice& choice, EnvLookup getenv) {
  constexpr const char* kCpuRaster = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  std::vector<EnvSetting> settings;
  if (choice.painting != Painting::cpu) return settings;
  if (!getenv(kCpuRaster)) settings.push_back({kCpuRaster, "1"});
  // An empty value counts as unset here, as in set_variable, whereas any existing value of the
  // raster variable above, even an empty one, is respected.
  if (const char* set = getenv(kSoftwareGlThreads); choice.software_gl_threads && (!set || !*set))
    settings.push_back({kSoftwareGlThreads, std::to_string(*choice.software_gl_threads)});
  return settings;
}

void apply_rendering(const RenderingChoice& choice) {
  // The overwrite flag is needed for an LP_NUM_THREADS that exists but is empty. setenv must not
  // run while another thread may be reading the environment.
  for (const auto& setting :
       rendering_environment(choice, [](const char* name) -> const char* { return ::getenv(name); }))
    ::setenv(setting.name.c_str(), setting.value.c_str(), 1);
}

}  // namespace shell
