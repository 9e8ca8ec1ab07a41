#pragma once
// Diagnostic report pairs ("report-<reason>-<secs>.log" and ".html" in the reports folder) sent to
// the service as a multipart POST with the user's access token. A pair that was sent gets a
// "<stem>.uploaded" marker holding its reason; a pair without one is pending, and a flush sends
// the newest five pending pairs. Report files are never deleted here.
//
// Only report pairs inside the reports folder are ever read: the page names the files, and a path
// elsewhere (or a link leading elsewhere) would send any file the user can read to the service.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"

namespace report_upload {

inline constexpr std::uint64_t kLogCap = 5'242'880;
inline constexpr std::uint64_t kHtmlCap = 2'097'152;
inline constexpr std::size_t kFlushBatch = 5;

// The command `upload_report`: "uploaded (<status>)". Errors: "not signed in — report saved
// locally only", "token: …", "read log: …", "read html: …", "log is <n> bytes, cap is 5242880",
// "html is <n> bytes, cap is 2097152", "upload: …", "upload <status>: <body, first 200
// characters>", and for paths that are not a report pair of the reports folder "not a report in
// the reports folder: <path>".
base::Result<base::Json> upload_report(const shell::AppHandlePtr& app, const std::string& log_path,
                                       const std::string& html_path, const std::string& reason);

// The command `flush_pending_reports`: "no pending reports" or "flushed <n> report(s), <f> failed,
// <left> older left on disk". Errors: the reports folder's, "read reports dir: …".
base::Result<base::Json> flush_pending_reports(const shell::AppHandlePtr& app);

// Where the pair goes: the API base + "/support/reports".
struct Destination {
  std::string url;
  std::chrono::milliseconds timeout{30'000};
};

// One pair sent (shared by both commands); writes the marker after a 2xx answer.
base::Result<std::string> upload_pair(const std::filesystem::path& log, const std::filesystem::path& html,
                                      std::string_view reason, const Destination& to);

// A pending flush over a folder: what the command does once the folder is known.
base::Result<std::string> flush_folder(const std::filesystem::path& dir, const Destination& to);

// The reason in a stem "report-<reason>-<secs>": the text after "report-" up to the last "-";
// "retry" when no "-" follows the prefix.
std::string reason_from_stem(std::string_view stem);

// The pending pairs' log files of `dir`, newest first (files whose time cannot be read last). Only
// pairs that pass is_report_pair are pending.
base::Result<std::vector<std::filesystem::path>> pending_reports(const std::filesystem::path& dir);

// Both paths name one pair inside `dir`: existing regular files (links resolved) directly in it,
// named "report-*.log" and "report-*.html" with the same stem.
bool is_report_pair(const std::filesystem::path& dir, const std::filesystem::path& log,
                    const std::filesystem::path& html);

// A multipart/form-data body: the parts in order, each a name, optional file name and type, and
// the bytes. The boundary is chosen so that it occurs in no part.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};
struct Multipart {
  std::string content_type;  // "multipart/form-data; boundary=…"
  std::string body;
};
Multipart build_multipart(const std::vector<Part>& parts, std::string boundary);
Multipart build_multipart(const std::vector<Part>& parts);  // a random boundary

}  // namespace report_upload
