#pragma once
// Diagnostic report files written for the page: a report is a pair (text log + HTML snapshot)
// named "report-<reason>-<secs>.log/.html", a log dump is "hud-<secs>.log", both in the reports
// folder (with "_<n>" after the seconds for the second and later of one name in one second). The
// answered path of a report ends in ".log"; its snapshot sits beside it as ".html". Nothing here
// uploads.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace report_files {

template <class T> using FileResult = std::expected<T, std::string>;

// ASCII letters, digits, "-" and "_" of `reason`, in order, at most 40 of them. May be "".
std::string filter_reason(std::string_view reason);
// Whole seconds since the Unix epoch; 0 for a clock that reads earlier.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);

// Writes the log, then the snapshot, and answers the log's path as text. A name that is taken
// already (a second report with one reason, or a second dump, in one second) is never replaced: the
// new files get the stem followed by "_2", "_3", ...
FileResult<std::string> write_report(const std::filesystem::path& dir, std::string_view reason,
                                     std::string_view log_content, std::string_view html_content,
                                     std::chrono::system_clock::time_point now);
FileResult<std::string> write_log_dump(const std::filesystem::path& dir, std::string_view content,
                                       std::chrono::system_clock::time_point now);

// The reports folder: the shell's log folder, created with its parents. When the shell cannot name
// it, a "logs" folder beside the source tree the program was built from (a development run).
// Errors: "create app_log_dir: ...", "create dev logs dir: ...", "cannot resolve project root".
FileResult<std::filesystem::path> resolve_reports_dir(const shell::AppHandlePtr& app);

// The commands `publish_report` and `publish_logs` (in the folder of resolve_reports_dir).
FileResult<nlohmann::ordered_json> publish_report(const shell::AppHandlePtr& app, const std::string& reason,
                                                  const std::string& log_content, const std::string& html_content);
FileResult<nlohmann::ordered_json> publish_logs(const shell::AppHandlePtr& app, const std::string& content);

}  // namespace report_files
