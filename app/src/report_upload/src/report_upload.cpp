/*
 * Sends pairs of report files, a log and an HTML page with the same stem, to the support service
 * and remembers which ones got through. The two commands at the end resolve the reports folder and
 * meet in upload_pair, one with a pair named by the page, the other by way of flush_folder with
 * the pairs pending_reports finds on disk. Both routes put a pair through is_report_pair before
 * its contents are read. The only state kept between runs is on disk: a marker beside the log,
 * written after a successful response, takes the pair out of later flushes.
 */
#include "report_upload/report_upload.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "auth/addresses.hpp"
#include "auth/tokens.hpp"
#include "base/utf8.hpp"
#include "fd_io/fd_io.hpp"
#include "http/client.hpp"
#include "keychain/keychain.hpp"
#include "report_files/report_files.hpp"

namespace report_upload {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBodyShown = 200;

// The 7 is the length of "report-", so something must stand between prefix and extension:
// "report-.log" has 11 characters, 7 + 4 is 11, and it is refused.
bool is_report_name(const std::string& name, std::string_view extension) {
  return name.starts_with("report-") && name.ends_with(extension) && name.size() > 7 + extension.size();
}

// The whole file, refused unread when it is larger than `cap`.
base::Result<std::string> read_capped(const fs::path& path, std::uint64_t cap, std::string_view what, bool& over,
                                      std::uint64_t& size) {
  std::error_code ec;
  // Asked before opening, so an oversized file costs no memory; the caller gets the size through
  // `size` and the verdict through `over`, not as an error.
  size = fs::file_size(path, ec);
  if (ec) return std::unexpected("read " + std::string(what) + ": " + ec.message());
  if (size > cap) {
    over = true;
    return std::string();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("read " + std::string(what) + ": " + std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Measured again on the bytes actually read, since the file may have grown after the first
  // check.
  size = data.size();
  over = size > cap;
  return data;
}

// The first `n` characters of a UTF-8 text (bytes that do not decode count as one each).
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < n; ++count) {
    std::size_t length = 1;
    // Going back to 1 after a failed decode guarantees progress and one count per bad byte. The
    // cut falls between characters, so a two-byte letter is kept whole or left out.
    if (!base::decode_utf8_at(text, at, length)) length = 1;
    at += length;
  }
  return text.substr(0, at);
}

void write_marker(const fs::path& log, std::string_view reason) {
  auto marker = log;
  marker.replace_extension(".uploaded");
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  out << reason;  // a failure only means the pair is sent again by a later flush
}

Destination destination() { return {auth::proxy_base_url() + "/support/reports", std::chrono::seconds(30)}; }

fs::file_time_type modified_or_min(const fs::path& path, bool& known) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  known = !ec;
  return t;
}

}  // namespace

std::string reason_from_stem(std::string_view stem) {
  constexpr std::string_view kPrefix = "report-";
  if (!stem.starts_with(kPrefix)) return "retry";
  auto rest = stem.substr(kPrefix.size());
  // The last dash splits, so a reason may hold dashes itself: "report-audio-lost-17" gives
  // "audio-lost", while "report-17" has no second dash and gives "retry".
  auto dash = rest.rfind('-');
  if (dash == std::string_view::npos) return "retry";
  return std::string(rest.substr(0, dash));
}

bool is_report_pair(const fs::path& dir, const fs::path& log, const fs::path& html) {
  std::error_code ec;
  // canonical resolves links and "..", and fails for a path that does not exist, so a missing
  // folder or file ends in false here.
  auto home = fs::canonical(dir, ec);
  if (ec) return false;
  auto real_log = fs::canonical(log, ec);
  if (ec || !fs::is_regular_file(real_log, ec)) return false;
  auto real_html = fs::canonical(html, ec);
  if (ec || !fs::is_regular_file(real_html, ec)) return false;
  // Direct children only: a file in a subfolder has a different parent and is refused, as is a
  // link leading out of the folder.
  if (real_log.parent_path() != home || real_html.parent_path() != home) return false;
  auto log_name = real_log.filename().string();
  auto html_name = real_html.filename().string();
  if (!is_report_name(log_name, ".log") || !is_report_name(html_name, ".html")) return false;
  // The names as the page gave them must be the files' own, not links under another report's name.
  if (log.filename() != real_log.filename() || html.filename() != real_html.filename()) return false;
  return real_log.stem() == real_html.stem();
}

base::Result<std::string> upload_pair(const fs::path& log, const fs::path& html, std::string_view reason,
                                      const Destination& to) {
  auto token = auth::kc_get(auth::kAccessToken);
  // Two layers: the outer result fails when the keychain lookup does, the inner optional is empty
  // when there is no token. Both end the upload before either file is opened.
  if (!token) return std::unexpected("token: " + token.error());
  if (!*token) return std::unexpected(std::string("not signed in — report saved locally only"));
  bool log_over = false, html_over = false;
  std::uint64_t log_size = 0, html_size = 0;
  auto log_data = read_capped(log, kLogCap, "log", log_over, log_size);
  if (!log_data) return std::unexpected(log_data.error());
  auto html_data = read_capped(html, kHtmlCap, "html", html_over, html_size);
  if (!html_data) return std::unexpected(html_data.error());
  if (log_over)
    return std::unexpected("log is " + std::to_string(log_size) + " bytes, cap is " + std::to_string(kLogCap));
  if (html_over)
    return std::unexpected("html is " + std::to_string(html_size) + " bytes, cap is " + std::to_string(kHtmlCap));

  auto form = build_multipart({{"reason", std::nullopt, std::nullopt, std::string(reason)},
                               {"log", "report.log", "text/plain", std::move(*log_data)},
                               {"html", "report.html", "text/html", std::move(*html_data)}});
  auto client = http::client();
  if (!client) return std::unexpected("upload: " + client.error());
  http::Request request{"POST", to.url, std::move(form.body), form.content_type, to.timeout, {http::bearer(**token)}};
  auto response = (*client)->send(request);
  if (!response) return std::unexpected("upload: " + response.error());
  if (response->status < 200 || response->status > 299)
    return std::unexpected("upload " + http::status_text(response->status) + ": " +
                           first_chars(base::utf8_lossy(response->body), kBodyShown));
  // Reached only on a 2xx status; every earlier return leaves the pair unmarked and so still
  // pending.
  write_marker(log, reason);
  return "uploaded (" + http::status_text(response->status) + ")";
}

base::Result<std::vector<fs::path>> pending_reports(const fs::path& dir) {
  struct Entry {
    fs::path log;
    fs::file_time_type modified;
    bool known;
  };
  std::vector<Entry> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("read reports dir: " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("read reports dir: " + ec.message());
    auto name = it->path().filename().string();
    if (!base::valid_utf8(name) || !is_report_name(name, ".log")) continue;
    auto stem = it->path();
    auto marker = stem, html = stem;
    marker.replace_extension(".uploaded");
    html.replace_extension(".html");
    // The pair must pass the check upload_report makes: a link here would send any file the user
    // can read.
    if (fs::exists(marker, ec) || !is_report_pair(dir, it->path(), html)) continue;
    bool known = false;
    auto modified = modified_or_min(it->path(), known);
    found.push_back({it->path(), modified, known});
  }
  // Newest first, with logs of unknown age at the end. Two unknown ones compare equal, which keeps
  // the ordering strict as stable_sort requires, and they stay in directory order.
  std::stable_sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
    if (a.known != b.known) return a.known;
    return a.known && a.modified > b.modified;
  });
  std::vector<fs::path> out;
  for (auto& e : found) out.push_back(std::move(e.log));
  return out;
}

base::Result<std::string> flush_folder(const fs::path& dir, const Destination& to) {
  auto pending = pending_reports(dir);
  if (!pending) return std::unexpected(pending.error());
  if (pending->empty()) return std::string("no pending reports");
  // The list is newest first, so the cut leaves the oldest: if the batch were 5 and 7 were
  // pending, indexes 0 to 4 would be tried and 2 reported as left on disk.
  auto kept = std::min(pending->size(), kFlushBatch);
  std::size_t flushed = 0, failed = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    const auto& log = (*pending)[i];
    auto html = log;
    html.replace_extension(".html");
    auto sent = upload_pair(log, html, reason_from_stem(log.stem().string()), to);
    if (sent) {
      ++flushed;
      continue;
    }
    // One failure does not stop the batch; the pair has no marker, so a later flush lists it
    // again.
    ++failed;
    fd_io::write_line(STDERR_FILENO,
                      "[reports] retry failed for " + base::utf8_lossy(log.native()) + ": " + sent.error());
  }
  return "flushed " + std::to_string(flushed) + " report(s), " + std::to_string(failed) + " failed, " +
         std::to_string(pending->size() - kept) + " older left on disk";
}

base::Result<base::Json> upload_report(const shell::AppHandlePtr& app, const std::string& log_path,
                                       const std::string& html_path, const std::string& reason) {
  auto dir = report_files::resolve_reports_dir(app);
  if (!dir) return std::unexpected(dir.error());
  // The paths come from the caller, so this check precedes any read. It answers only yes or no,
  // hence the lookups below to choose the error text.
  if (!is_report_pair(*dir, log_path, html_path)) {
    // A missing file keeps the reader's own text; anything else is refused without being read.
    std::error_code ec;
    if (!fs::exists(log_path, ec)) return std::unexpected("read log: " + std::string(std::strerror(ENOENT)));
    if (!fs::exists(html_path, ec)) return std::unexpected("read html: " + std::string(std::strerror(ENOENT)));
    return std::unexpected("not a report in the reports folder: " + base::utf8_lossy(log_path));
  }
  auto sent = upload_pair(log_path, html_path, reason, destination());
  if (!sent) return std::unexpected(sent.error());
  return base::Json(*sent);
}

base::Result<base::Json> flush_pending_reports(const shell::AppHandlePtr& app) {
  auto dir = report_files::resolve_reports_dir(app);
  if (!dir) return std::unexpected(dir.error());
  auto flushed = flush_folder(*dir, destination());
  if (!flushed) return std::unexpected(flushed.error());
  return base::Json(*flushed);
}

}  // namespace report_upload
