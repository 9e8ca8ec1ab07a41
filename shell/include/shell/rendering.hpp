#pragma once
// Where the web views paint. With a GPU, WebKit paints and composites the pages on it. Without one
// (a virtual machine, a remote desktop, a virtual X server such as Xvfb) the same path runs on a
// software GL (llvmpipe): every frame then costs several cores and every answer waits for frames.
// There the app has WebKit rasterise on the CPU instead (Skia's CPU backend) and keep compositing:
// WebKit's non-composited mode would be cheaper still, but on a transparent window it leaves the
// pixels of moved or faded content on screen. The compositing itself then still runs on llvmpipe,
// which starts a rasteriser thread per CPU: for a window of the HUD's size, every thread past the
// second adds CPU to each frame without making it sooner (a frame of a live session
// with answers on screen took 49-56 ms of CPU on four threads, 33 ms on two, at the same
// frame rate and no later), so the web processes get two at most. The choice follows from what the
// machine has, is made once at start, before the first web process, and is logged.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct GraphicsFacts {
  // Kernel driver of each DRM render node (/dev/dri/renderD*): the GPUs a web process could use.
  std::vector<std::string> render_node_drivers;
  // The X display renders directly (DRI3): frames drawn on a GPU reach it without a copy.
  bool display_direct_rendering = false;
  // "NAME=value" when the environment asks Mesa for software GL (LIBGL_ALWAYS_SOFTWARE,
  // GALLIUM_DRIVER=llvmpipe or softpipe).
  std::optional<std::string> software_gl_request;
  // "NAME=value" when the environment sets one of WebKit's own compositing switches: WebKit then
  // decides as that switch says.
  std::optional<std::string> webkit_switch;
  // CPUs the app may run on.
  unsigned cpus = 1;
  // "LP_NUM_THREADS=N" when the environment sets llvmpipe's thread count itself.
  std::optional<std::string> software_gl_threads_request;
};

enum class Painting {
  gpu,     // WebKit's own accelerated path
  cpu,     // the CPU rasterises; WebKit still composites
  webkit,  // left to a WebKit switch in the environment
};

struct RenderingChoice {
  Painting painting;
  std::string reason;
  // llvmpipe's rasteriser threads for the web processes' compositing; none leaves llvmpipe's own
  // count (one a CPU) or the environment's.
  std::optional<unsigned> software_gl_threads = std::nullopt;
  // How the compositing's threads were chosen, for the log; empty where llvmpipe does not composite.
  std::string threads_reason = {};
};

RenderingChoice choose_rendering(const GraphicsFacts& facts);

// Whether WebKit composites each scrolling box as a layer of its own. Where the web process paints
// on the CPU its compositing runs on llvmpipe, and there a layer with painted content costs a frame
// more than the rest of the window together: a scrolling box is then painted with what is around
// it, and scrolling repaints it. With a GPU, layers are cheap and scrolling stays on the compositor.
bool composited_scrolling(const RenderingChoice& choice);

// The line the app logs: "[hud] rendering: painting on the CPU (no GPU: no DRM render node);
// llvmpipe compositing on 2 threads (8 CPUs to run on)".
std::string describe_rendering(const RenderingChoice& choice);

// The drivers of the render nodes in `dev_dri` ("renderD*"), each read from
// `sys_class_drm`/<node>/device/driver, the link to the kernel driver ("?" when it cannot be read).
std::vector<std::string> read_render_node_drivers(const std::filesystem::path& dev_dri = "/dev/dri",
                                                  const std::filesystem::path& sys_class_drm = "/sys/class/drm");

// The choice for this machine and display (the GTK shell reads the facts; call after gtk_init).
RenderingChoice machine_rendering();

// The environment's parts of the facts, read through `getenv`.
using EnvLookup = const char* (*)(const char*);
void read_rendering_environment(GraphicsFacts& facts, EnvLookup getenv);

// The variables the web processes need for `choice` ({name, value}), each unless the environment
// already sets it: the web processes read them when they start.
struct EnvSetting {
  std::string name;
  std::string value;
  bool operator==(const EnvSetting&) const = default;
};
std::vector<EnvSetting> rendering_environment(const RenderingChoice& choice, EnvLookup getenv);

// Puts `choice` into effect for the web processes started from now on (call before the first web
// view loads).
void apply_rendering(const RenderingChoice& choice);

}  // namespace shell
