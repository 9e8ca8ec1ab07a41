/*
 * Brings two folders, one shared and one for the signed-in user, in line with a manifest fetched
 * using the stored access token. sync_if_needed finds the user, makes the folders, fetches the
 * manifest and runs sync_tier for the common tier, then the personal one. A tier that is not
 * current has both files downloaded before either is renamed into place, and its version.txt is
 * written last, so a recorded version stands for a finished install. A common tier's failure is
 * only reported, while a personal one also fails the sync.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "app_runtime/runtime.hpp"
#include "auth/addresses.hpp"
#include "auth/tokens.hpp"
#include "base/debug_quote.hpp"
#include "base/utf8.hpp"
#include "fd_io/fd_io.hpp"
#include "http/client.hpp"
#include "kb_sync/kb_sync.hpp"
#include "keychain/keychain.hpp"
#include "private_files/private_files.hpp"

namespace kb_sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVersionFile = "version.txt";
constexpr std::string_view kCommonTier = "_common";

void log_line(std::string line) { fd_io::write_line(STDERR_FILENO, std::move(line)); }
std::string quoted(const fs::path& path) { return base::debug_quoted(path.native()); }

// An event that cannot be sent is logged and dropped; it does not change the result of a sync.
void emit(const shell::AppHandlePtr& app, const std::string& event, const base::Json& payload) {
  if (auto sent = app->emit(event, payload); !sent) log_line("[kb-sync] emit " + event + " failed: " + sent.error());
}

base::Result<fs::path> made_dir(const shell::AppHandlePtr& app, const fs::path& sub, std::string_view what) {
  auto root = app->app_local_data_dir();
  if (!root) return std::unexpected("app_local_data_dir: " + root.error());
  auto dir = *root / "kb" / sub;
  // `kb` gets its own call, so that it is made private as well as the folder below it, which is
  // tried only if `kb` succeeded.
  auto made = private_files::make_private_dir(dir.parent_path());
  if (made) made = private_files::make_private_dir(dir);
  if (!made) return std::unexpected(std::string(what) + " " + quoted(dir) + ": " + made.error());
  return dir;
}

base::Result<std::string> fetch_manifest_body(const std::string& token, const Limits& limits) {
  auto client = http::client();
  if (!client) return std::unexpected(client.error());
  auto address = auth::proxy_base_url() + "/kb/manifest";
  http::Request request{"GET", address, std::nullopt, "", limits.manifest_timeout, {http::bearer(token)}};
  auto response = (*client)->send(request);
  if (!response) return std::unexpected("GET " + address + ": " + response.error());
  if (response->status < 200 || response->status > 299)
    return std::unexpected("GET /kb/manifest " + http::status_text(response->status) + ": " +
                           base::utf8_lossy(response->body));
  return std::move(response->body);
}

base::Result<KbManifest> fetch_manifest(const Limits& limits) {
  auto token = auth::kc_get(auth::kAccessToken);
  if (!token) return std::unexpected(token.error());
  // The outer result tells whether the keychain could be read, the inner optional whether a token
  // is stored.
  if (!*token) return std::unexpected(std::string("no access token in Keychain"));
  auto body = fetch_manifest_body(**token, limits);
  if (!body) return std::unexpected(body.error());
  return decode_manifest(*body);
}

// The tier is current when its files are already those of the manifest's version. Embeddings that
// match the manifest's digest vouch for the metadata too: the two are only ever installed together,
// the metadata first.
bool already_current(const shell::AppHandlePtr& app, std::string_view tier, const TierManifest& m, const fs::path& dir,
                     base::Result<TierOutcome>& outcome) {
  // Returning true means the tier is settled and `outcome` holds the answer, which may be an
  // error. Returning false leaves `outcome` alone, and the caller downloads.
  auto local = read_local_version(dir);
  // Versions are compared as text for equality, not for order: a local "7" against a manifest's
  // "6" is not current either.
  bool current = local && *local == m.version;
  // A missing or unreadable embeddings file fails the digest check: not current.
  if (!current && m.checksum && verify_checksum(dir / "embeddings.bin", *m.checksum)) {
    if (auto written = write_local_version(dir, m.version); !written) {
      outcome = std::unexpected("write version.txt: " + written.error());
      return true;
    }
    current = true;
  }
  if (!current) return false;
  emit(app, "kb-up-to-date-" + std::string(tier), m.version);
  outcome = TierOutcome{m.version, false};
  return true;
}

}  // namespace

// The id becomes a folder name under `kb`. An empty id or "." would mean `kb` itself, ".." or a
// slash could lead elsewhere, "_common" would collide with the shared tier, and a NUL would cut
// the path short in system calls.
bool usable_user_id(std::string_view user_id) {
  return !user_id.empty() && user_id != "." && user_id != ".." && user_id != kCommonTier &&
         user_id.find('/') == std::string_view::npos && user_id.find('\0') == std::string_view::npos;
}

base::Result<fs::path> kb_dir(const shell::AppHandlePtr& app, std::string_view user_id) {
  return made_dir(app, fs::path(user_id), "create kb dir");
}

base::Result<fs::path> kb_common_dir(const shell::AppHandlePtr& app) {
  return made_dir(app, std::string(kCommonTier), "create common kb dir");
}

// A missing file and a blank one both give no value. Surrounding white space is dropped, so "12\n"
// reads as "12".
std::optional<std::string> read_local_version(const fs::path& dir) {
  std::ifstream in(dir / kVersionFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

base::Result<void> write_local_version(const fs::path& dir, std::string_view version) {
  return private_files::write_private_file(dir / kVersionFile, version);
}

void emit_tier_failed(const shell::AppHandlePtr& app, std::string_view tier, const fs::path& dir,
                      std::string_view error) {
  // Creating a real file shows whether the folder can be written at the moment of reporting, which
  // the error text alone may not tell. Without O_EXCL, a probe left from an interrupted run does
  // not count as a failure.
  auto probe = dir / ".kb-write-probe";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool writable = fd >= 0;
  if (writable) {
    ::close(fd);
    ::unlink(probe.c_str());
  }
  log_line("[kb-sync] " + std::string(tier) + " tier FAILED (dir=" + quoted(dir) +
           " writable=" + (writable ? "true" : "false") + "): " + std::string(error));
  // A path on Linux may hold any bytes but JSON text must be UTF-8, hence the lossy conversion.
  emit(app, "kb-tier-failed",
       base::Json{{"dir", base::utf8_lossy(dir.native())}, {"error", error}, {"tier", tier}, {"writable", writable}});
}

base::Result<TierOutcome> sync_tier(const shell::AppHandlePtr& app, std::string_view tier, const TierManifest& m,
                                    const fs::path& dir, const Limits& limits) {
  base::Result<TierOutcome> current;
  if (already_current(app, tier, m, dir, current)) return current;
  const std::string name(tier);
  // The digest is checked on the download itself, and both files are put in place only once both
  // arrived: a failure keeps the previous good pair, and new embeddings never sit beside old
  // metadata.
  DownloadOptions bin_options{m.checksum, std::nullopt, limits.stall_limit};
  // The margin is capped at the room left below the maximum, so the sum cannot wrap. For a size 5
  // below UINT64_MAX at most 5 is added; a wrapped sum would be a tiny limit that refuses the
  // download. Without a size there is no limit.
  if (m.size_bytes) bin_options.max_bytes = *m.size_bytes + std::min(kSizeMargin, UINT64_MAX - *m.size_bytes);
  auto bin = download_atomic(m.embeddings_url, dir / "embeddings.bin", bin_options);
  if (!bin) {
    if (bin.error().checksum_mismatch) return std::unexpected(name + " checksum mismatch: " + bin.error().text);
    return std::unexpected("download " + name + " embeddings.bin: " + bin.error().text);
  }
  auto json = download_atomic(m.metadata_url, dir / "embeddings.json",
                              {std::nullopt, std::nullopt, limits.stall_limit});
  // Returning here destroys `bin`, which removes the staged embeddings.
  if (!json) return std::unexpected("download " + name + " embeddings.json: " + json.error().text);
  // The order matters to already_current, which takes matching embeddings as proof of the
  // metadata. Were the embeddings renamed first and this rename then failed, the next run would
  // find the digest right and keep the old metadata.
  if (auto put = json->install(); !put) return std::unexpected("download " + name + " embeddings.json: " + put.error());
  if (auto put = bin->install(); !put) return std::unexpected("download " + name + " embeddings.bin: " + put.error());
  if (auto written = write_local_version(dir, m.version); !written)
    return std::unexpected("write version.txt: " + written.error());
  emit(app, "kb-synced-" + name, m.version);
  return TierOutcome{m.version, true};
}

base::Result<std::optional<std::string>> sync_if_needed(const shell::AppHandlePtr& app, const Limits& limits) {
  // The keychain call blocks, so it runs through run_blocking.
  auto user = app_runtime::run_blocking<std::optional<std::string>>("user id join: ",
                                                                    [] { return auth::kc_get(auth::kUserId); });
  if (!user) return std::unexpected(user.error());
  if (!*user || !usable_user_id(**user)) return std::unexpected(std::string("not signed in"));
  auto personal_dir = kb_dir(app, **user);
  if (!personal_dir) return std::unexpected(personal_dir.error());
  auto common_dir = kb_common_dir(app);
  if (!common_dir) return std::unexpected(common_dir.error());
  auto manifest = fetch_manifest(limits);
  if (!manifest) return std::unexpected(manifest.error());

  // The personal tier is still synced when this one fails.
  if (manifest->common) {
    if (auto done = sync_tier(app, "common", *manifest->common, *common_dir, limits); !done)
      emit_tier_failed(app, "common", *common_dir, done.error());
  }
  auto personal = manifest->personal_tier();
  // Success without a value: the user has no personal tier, though the common one may just have
  // been updated.
  if (!personal) return std::optional<std::string>();
  auto done = sync_tier(app, "personal", *personal, *personal_dir, limits);
  if (!done) {
    emit_tier_failed(app, "personal", *personal_dir, done.error());
    return std::unexpected(done.error());
  }
  // Sent in addition to the event that sync_tier emitted with the tier's name, and for the
  // personal tier alone.
  emit(app, done->installed ? "kb-synced" : "kb-up-to-date", done->version);
  return std::optional<std::string>(done->version);
}

}  // namespace kb_sync
