#include "boot_trace/boot_trace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/utf8.hpp"
#include "fd_io/fd_io.hpp"
#include "once_cell/once_cell.hpp"
#include "private_files/private_files.hpp"
#include "shell/folders.hpp"

namespace boot_trace {
namespace {

// The identifier is a constant here, not read from the app configuration: the trace must work
// before the configuration exists.
constexpr std::string_view kIdentifier = "com.sonavox.app";
constexpr std::size_t kElapsedWidth = 8;
constexpr std::size_t kPhaseWidth = 14;

OnceCell<std::chrono::steady_clock::time_point> T0;
OnceCell<std::optional<std::filesystem::path>> PATH;
OnceCell<std::uint64_t> MAX_BYTES;

// Rotation renames the file under the other appenders: lines of this process wait for it.
std::mutex g_append_mutex;

std::optional<std::filesystem::path> resolve_path() {
  auto path = path_for(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  if (!path || !private_files::make_private_dir(path->parent_path())) return std::nullopt;
  return path;
}

std::uint64_t max_bytes() {
  const auto* limit = MAX_BYTES.get();
  return limit ? *limit : private_files::kDefaultLogMaxBytes;
}

// The file open for one more line: rotated first when it has grown past the limit, so it never
// holds more than the limit and one line.
std::optional<process::Fd> open_for_line(const std::filesystem::path& path, std::uint64_t limit) {
  auto fd = private_files::open_private(path, private_files::Open::append);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= limit) return std::move(*fd);
  fd->reset();
  private_files::rotate_if_larger(path, limit);
  fd = private_files::open_private(path, private_files::Open::append);
  return fd ? std::optional(std::move(*fd)) : std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> path_for(const char* xdg_data_home, const char* home) {
  auto data = shell::app_data_dir_for(kIdentifier, xdg_data_home, home);
  if (!data) return std::nullopt;
  return *data / "logs" / "boot-trace.log";
}

std::string format_line(std::optional<std::chrono::nanoseconds> elapsed, std::string_view phase,
                        std::string_view detail) {
  auto ms = elapsed ? std::chrono::duration_cast<std::chrono::milliseconds>(*elapsed).count() : 0;
  std::string number = std::to_string(ms);
  std::string line;
  line.reserve(kElapsedWidth + 4 + std::max(kPhaseWidth, phase.size()) + detail.size() + 2);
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

void append_line(const std::optional<std::filesystem::path>& path, std::string_view line, std::uint64_t max_bytes) {
  if (path) {
    // One open, one write, one close per line: no buffering to lose if the process dies next, and
    // O_APPEND keeps lines of other processes whole.
    std::lock_guard lock(g_append_mutex);
    if (auto fd = open_for_line(*path, max_bytes)) fd_io::write_all(fd->get(), line);
  }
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
  MAX_BYTES.set(private_files::log_max_bytes(std::getenv("SVC_HUD_LOG_MAX_BYTES")));
  if (PATH.has_value()) return;
  auto path = resolve_path();
  if (path) private_files::rotate_if_larger(*path, max_bytes());
  PATH.set(std::move(path));
}

std::optional<std::filesystem::path> trace_path() {
  const auto* p = PATH.get();
  return p ? *p : std::nullopt;
}

void step(std::string_view phase, std::string_view detail) {
  std::optional<std::chrono::nanoseconds> elapsed;
  if (const auto* t0 = T0.get()) elapsed = std::chrono::steady_clock::now() - *t0;
  append_line(trace_path(), format_line(elapsed, phase, detail), max_bytes());
}

void boot_trace(std::string_view phase, std::string_view detail) {
  std::string js = "js:";
  js += phase;
  step(js, detail);
}

std::string read_boot_trace() { return read_trace_file(trace_path()); }

}  // namespace boot_trace
