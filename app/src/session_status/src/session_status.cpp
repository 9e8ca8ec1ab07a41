/*
 * Fetches the account's status record with the stored access token and, on the way through, keeps
 * the data-plane address it carries. get_session_status runs the request and parses the body;
 * store_data_plane_url then cleans the address, compares it with the file and replaces the file
 * only when they differ. A failure to store is logged and does not change the answer: the record
 * is returned as parsed. Polls may overlap, and the file is the state they share, so it is
 * replaced by a rename.
 */
#include "session_status/session_status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "auth/addresses.hpp"
#include "auth/tokens.hpp"
#include "base/debug_quote.hpp"
#include "base/utf8.hpp"
#include "fd_io/fd_io.hpp"
#include "http/client.hpp"
#include "keychain/keychain.hpp"

namespace session_status {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAutoFile = "dataplane.auto.txt";

void log_err(std::string line) { fd_io::write_line(STDERR_FILENO, std::move(line)); }
void log_out(std::string line) { fd_io::write_line(STDOUT_FILENO, std::move(line)); }

// The whole file replaced at once (a reader at start-up never sees half an address). Each writer
// has a temporary file of its own: two polls storing at once must not write into one file.
base::Result<void> replace_file(const std::filesystem::path& path, std::string_view content) {
  // The temporary file sits in the target's own folder because rename cannot cross file systems;
  // mkostemp fills in the X's in place.
  std::string temp = path.string() + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  bool written = fd_io::write_all(fd, content);
  // Saved before close and unlink can overwrite errno; when the write went through, the failure is
  // the rename's and its errno is taken instead.
  int err = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    if (written) err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(std::string(std::strerror(err)));
  }
  return {};
}

bool has_control_character(std::string_view text) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
  // control characters, refusing UTF-8 text.
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

std::optional<std::string> normalise_data_plane_url(std::string_view text) {
  auto value = base::trim_white_space(text);
  while (value.ends_with('/')) value.remove_suffix(1);
  // The address goes into a one-line file and the engine's environment: a line break or other
  // control character inside it is no address.
  if (!value.starts_with("https://") || has_control_character(value)) return std::nullopt;
  return std::string(value);
}

void store_data_plane_url(const shell::AppHandlePtr& app, const base::Json& record) {
  if (!record.is_object()) return;
  auto field = record.find("data_plane_url");
  if (field == record.end() || !field->is_string()) return;
  auto text = field->get<std::string>();
  auto address = normalise_data_plane_url(text);
  if (!address) {
    auto shown = base::trim_white_space(text);
    while (shown.ends_with('/')) shown.remove_suffix(1);
    log_err("[endpoint] IGNORED data_plane_url " + base::debug_quoted(shown) + " — not an https origin");
    return;
  }
  auto dir = app->app_local_data_dir();
  if (!dir) {
    log_err("[endpoint] no app_local_data_dir: " + dir.error());
    return;
  }
  auto path = *dir / kAutoFile;
  // A missing or unreadable file counts as different and is written; an unchanged address costs a
  // read and no write.
  if (auto stored = base::read_utf8_file(path); stored && base::trim_white_space(*stored) == *address) return;
  std::error_code ec;
  // The error is left unread: a folder that could not be made shows up as replace_file's failure.
  std::filesystem::create_directories(*dir, ec);
  if (auto written = replace_file(path, *address); !written) {
    log_err("[endpoint] could not store data_plane_url: " + written.error());
    return;
  }
  log_out("[endpoint] data_plane_url stored for next launch: " + *address);
}

base::Result<base::Json> get_session_status(const shell::AppHandlePtr& app) {
  auto token = auth::kc_get_async(std::string(auth::kAccessToken));
  if (!token) return std::unexpected("keychain: " + token.error());
  if (!*token) return std::unexpected(std::string("not signed in"));
  auto client = http::client();
  if (!client) return std::unexpected(client.error());
  http::Request request{
      "GET", auth::proxy_base_url() + "/session-status", std::nullopt, "", 10s, {http::bearer(**token)}};
  auto response = (*client)->send(request);
  if (!response) return std::unexpected("request failed: " + response.error());
  if (response->status < 200 || response->status > 299)
    return std::unexpected("HTTP " + http::status_text(response->status) + ": " + base::utf8_lossy(response->body));
  base::Json record;
  try {
    record = base::Json::parse(response->body);
  } catch (const std::exception& e) {
    return std::unexpected("parse json: " + std::string(e.what()));
  }
  store_data_plane_url(app, record);
  return record;
}

}  // namespace session_status
