#include "report_files/report_files.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "base/utf8.hpp"

namespace report_files {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kMaxReasonLength = 40;

// Creates or truncates `path` and writes all of `content`; the error is the system's text.
FileResult<void> write_file(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  while (!content.empty()) {
    auto n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(error)));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

std::string filter_reason(std::string_view reason) {
  std::string out;
  for (char c : reason) {
    if (out.size() == kMaxReasonLength) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out += c;
  }
  return out;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

FileResult<std::string> write_report(const fs::path& dir, std::string_view reason, std::string_view log_content,
                                     std::string_view html_content, std::chrono::system_clock::time_point now) {
  auto stem = "report-" + filter_reason(reason) + "-" + std::to_string(unix_seconds(now));
  auto log_path = dir / (stem + ".log");
  if (auto written = write_file(log_path, log_content); !written)
    return std::unexpected("write report log: " + written.error());
  if (auto written = write_file(dir / (stem + ".html"), html_content); !written)
    return std::unexpected("write report html: " + written.error());
  return base::utf8_lossy(log_path.native());
}

FileResult<std::string> write_log_dump(const fs::path& dir, std::string_view content,
                                       std::chrono::system_clock::time_point now) {
  auto path = dir / ("hud-" + std::to_string(unix_seconds(now)) + ".log");
  if (auto written = write_file(path, content); !written) return std::unexpected("write log: " + written.error());
  return base::utf8_lossy(path.native());
}

FileResult<nlohmann::ordered_json> publish_report(const shell::AppHandlePtr& app, const std::string& reason,
                                                  const std::string& log_content, const std::string& html_content) {
  auto dir = resolve_reports_dir(app);
  if (!dir) return std::unexpected(dir.error());
  auto path = write_report(*dir, reason, log_content, html_content, std::chrono::system_clock::now());
  if (!path) return std::unexpected(path.error());
  return nlohmann::ordered_json(std::move(*path));
}

FileResult<nlohmann::ordered_json> publish_logs(const shell::AppHandlePtr& app, const std::string& content) {
  auto dir = resolve_reports_dir(app);
  if (!dir) return std::unexpected(dir.error());
  auto path = write_log_dump(*dir, content, std::chrono::system_clock::now());
  if (!path) return std::unexpected(path.error());
  return nlohmann::ordered_json(std::move(*path));
}

}  // namespace report_files
