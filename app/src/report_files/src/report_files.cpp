#include "report_files/report_files.hpp"

#include <cerrno>
#include <cstring>

#include "base/utf8.hpp"
#include "private_files/private_files.hpp"

namespace report_files {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kMaxReasonLength = 40;
// More files of one name in one second than anyone makes by hand.
constexpr int kMaxSameName = 1000;

// Writes `content` into "<stem><extension>" in `dir`, or, when that name is taken (two reports with
// one reason, or two dumps, in the same second), into "<stem>_2<extension>", "<stem>_3…": nothing
// written earlier is replaced. The reason of a report stays readable, since it ends at the stem's
// last "-". Answers the stem used.
FileResult<std::string> write_under_new_name(const fs::path& dir, const std::string& stem, std::string_view extension,
                                             std::string_view content) {
  for (int n = 1; n <= kMaxSameName; ++n) {
    auto unique = n == 1 ? stem : stem + "_" + std::to_string(n);
    auto made = private_files::write_new_private_file(dir / (unique + std::string(extension)), content);
    if (!made) return std::unexpected(made.error());
    if (*made == private_files::Created::written) return unique;
  }
  return std::unexpected(std::string(std::strerror(EEXIST)));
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
  auto stem = write_under_new_name(dir, "report-" + filter_reason(reason) + "-" + std::to_string(unix_seconds(now)),
                                   ".log", log_content);
  if (!stem) return std::unexpected("write report log: " + stem.error());
  // The log's new name claims the stem: a snapshot of that name can only be a leftover.
  if (auto written = private_files::write_private_file(dir / (*stem + ".html"), html_content); !written)
    return std::unexpected("write report html: " + written.error());
  return base::utf8_lossy((dir / (*stem + ".log")).native());
}

FileResult<std::string> write_log_dump(const fs::path& dir, std::string_view content,
                                       std::chrono::system_clock::time_point now) {
  auto stem = write_under_new_name(dir, "hud-" + std::to_string(unix_seconds(now)), ".log", content);
  if (!stem) return std::unexpected("write log: " + stem.error());
  return base::utf8_lossy((dir / (*stem + ".log")).native());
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
