/*
 * Writes timed lines to a trace file and to standard error, and reads the file back. init fills
 * two set-once cells with the start instant and the file path; step reads both, formats a line and
 * passes it to append_line, and boot_trace goes through step with a prefixed phase. A step taken
 * before init still works, but shows 0 ms and reaches standard error only.
 */
#include "boot_trace/boot_trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/utf8.hpp"
#include "fd_io/fd_io.hpp"
#include "once_cell/once_cell.hpp"

namespace boot_trace {
namespace {

// The identifier is a constant here, not read from the app configuration: the trace must work
// before the configuration exists.
constexpr std::string_view kLogsFolder = ".local/share/com.sonavox.app/logs";
constexpr std::size_t kElapsedWidth = 8;
constexpr std::size_t kPhaseWidth = 14;

OnceCell<std::chrono::steady_clock::time_point> T0;
// An empty cell means init has not run; a cell holding nullopt means that no file could be set up,
// which then holds for the rest of the run.
OnceCell<std::optional<std::filesystem::path>> PATH;

std::optional<std::filesystem::path> resolve_path() {
  auto path = path_for_home(std::getenv("HOME"));
  if (!path) return std::nullopt;
  std::error_code ec;
  // Only the folder is made here; the file itself appears with the first appended line.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::nullopt;
  return path;
}


}  // namespace

std::optional<std::filesystem::path> path_for_home(const char* home) {
  if (!home) return std::nullopt;
  return std::filesystem::path(home) / kLogsFolder / "boot-trace.log";
}

std::string format_line(std::optional<std::chrono::nanoseconds> elapsed, std::string_view phase,
                        std::string_view detail) {
  // The cast cuts off fractions: 1,999,999 ns is written as 1.
  auto ms = elapsed ? std::chrono::duration_cast<std::chrono::milliseconds>(*elapsed).count() : 0;
  std::string number = std::to_string(ms);
  std::string line;
  // The 4 is for "ms  " and the 2 for the space before the detail and the newline.
  line.reserve(kElapsedWidth + 4 + std::max(kPhaseWidth, phase.size()) + detail.size() + 2);
  // Padding never cuts: a number of nine digits or a long phase is written whole and shifts the
  // columns after it.
  if (number.size() < kElapsedWidth) line.append(kElapsedWidth - number.size(), ' ');
  line += number;
  line += "ms  ";
  line += phase;
  if (phase.size() < kPhaseWidth) line.append(kPhaseWidth - phase.size(), ' ');
  line += ' ';
  line += detail;
  line += '\n';
  return line;
}

void append_line(const std::optional<std::filesystem::path>& path, std::string_view line) {
  if (path) {
    // One open, one write, one close per line: no buffering to lose if the process dies next, and
    // O_APPEND keeps lines of concurrent callers whole.
    int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_io::write_all(fd, line);
      ::close(fd);
    }
  }
  // Reached even when there is no path or the open failed. Prefix and line go out as one buffer,
  // and the line brings its own newline.
  std::string echo = "[trace] ";
  echo += line;
  fd_io::write_all(STDERR_FILENO, echo);
}

std::string read_trace_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return "(no trace path)";
  auto text = base::read_utf8_file(*path);
  if (!text) return "(unreadable: " + text.error() + ")";
  return *text;
}

void init() {
  T0.set(std::chrono::steady_clock::now());
  // The check keeps a second call from running resolve_path again, which would touch the disk.
  if (!PATH.has_value()) PATH.set(resolve_path());
}

std::optional<std::filesystem::path> trace_path() {
  // The pointer is null before init, so both that case and a stored nullopt come out as no path.
  const auto* p = PATH.get();
  return p ? *p : std::nullopt;
}

void step(std::string_view phase, std::string_view detail) {
  std::optional<std::chrono::nanoseconds> elapsed;
  if (const auto* t0 = T0.get()) elapsed = std::chrono::steady_clock::now() - *t0;
  append_line(trace_path(), format_line(elapsed, phase, detail));
}

void boot_trace(std::string_view phase, std::string_view detail) {
  std::string js = "js:";
  js += phase;
  step(js, detail);
}

std::string read_boot_trace() { return read_trace_file(trace_path()); }

}  // namespace boot_trace
