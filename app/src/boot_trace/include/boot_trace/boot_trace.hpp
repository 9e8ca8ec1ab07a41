#pragma once
// The boot trace: a plain-text file to which native code and the front end append one line per
// noteworthy step, so that a stalled start-up or a front-end call that never reached native code can
// be located afterwards. Every line also goes to stderr after "[trace] ".
//
// File: boot-trace.log in the logs folder of the app's data folder (the shell's rule:
// $XDG_DATA_HOME/com.sonavox.app, else $HOME/.local/share/com.sonavox.app), beside hud.log. The
// folder is 0700 and the file 0600. It accumulates the lines of every run and is rotated as hud.log
// is: larger than SVC_HUD_LOG_MAX_BYTES (default 8 MiB) it becomes boot-trace.log.1, at start and
// whenever a line finds it over the limit while the app runs.
//
// Thread rules: `step`, `boot_trace` and `read_boot_trace` may be called from any thread at any
// time. `init` is called once by the entry before any other thread exists.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace boot_trace {

// Sets the start instant (T0) if it is not set and resolves the file path if it is not resolved
// (neither XDG_DATA_HOME nor HOME usable, or the logs folder not creatable: no file for the whole
// run), rotating a file over the limit. Later changes of the environment have no effect.
void init();

// Appends one line to the file (when a path is resolved) and writes "[trace] " + line to stderr.
// Never fails; an error opening or writing the file is ignored for that one step.
void step(std::string_view phase, std::string_view detail);

// Body of the front-end command `boot_trace`: records phase "js:" + phase with the detail unchanged.
void boot_trace(std::string_view phase, std::string_view detail);

// Body of the front-end command `read_boot_trace`: the whole file; "(no trace path)" when no path
// is resolved; "(unreadable: <reason>)" when it cannot be read as UTF-8 text.
std::string read_boot_trace();

// The resolved path, if any (nullopt before `init` too).
std::optional<std::filesystem::path> trace_path();

// --- Pure pieces, exposed for tests -------------------------------------------------------------

// "<elapsed ms right-aligned in 8>ms  <phase padded to 14> <detail>\n"; elapsed nullopt (T0 not
// set) is written as 0.
std::string format_line(std::optional<std::chrono::nanoseconds> elapsed, std::string_view phase,
                        std::string_view detail);

// <app data folder>/logs/boot-trace.log for these two variables, without touching the disk;
// nullopt when neither names a folder.
std::optional<std::filesystem::path> path_for(const char* xdg_data_home, const char* home);

// The file-level halves of `step` and `read_boot_trace`, for a given path. A file larger than
// `max_bytes` is rotated before the line is added.
void append_line(const std::optional<std::filesystem::path>& path, std::string_view line, std::uint64_t max_bytes);
std::string read_trace_file(const std::optional<std::filesystem::path>& path);

// --- Main-thread heartbeat ----------------------------------------------------------------------

struct HeartbeatOptions {
  std::chrono::milliseconds interval{500};
  int probes = 120;
};

// The heartbeat's body: every interval records "mainthread"/"post n" and posts a task to the main
// thread that records "beat n"; ends after the last probe, as soon as posting fails or once the app
// has ended.
void run_heartbeat(const shell::AppRef& app, HeartbeatOptions options = {});

// Starts `run_heartbeat` on its own detached thread; "failed to spawn thread: <cause>" when the
// thread cannot be created.
std::expected<void, std::string> start_heartbeat(shell::AppRef app, HeartbeatOptions options = {});

}  // namespace boot_trace
