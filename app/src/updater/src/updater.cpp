/*
 * Looks for a newer release of the installed bundle on the configured host and, when there is one,
 * downloads, verifies, unpacks and swaps it in, then restarts the app. run_update drives the
 * sequence and turns a failure into one log line and an outcome. The manifest and the archive both
 * travel through fetch, which holds every request to the endpoint's origin and feeds the body to a
 * BodySink that enforces the size limit. An Updater is filled once in create; check and
 * download_and_install only read it.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <span>

#include "base/log_line.hpp"
#include "boot_maintenance/boot_maintenance.hpp"
#include "http/client.hpp"
#include "process/fd.hpp"
#include "updater/install.hpp"
#include "updater/safe_extract.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxRedirects = 10;

// Where the body of an answer goes: started afresh for every answer (a redirect's body is not
// the content), fed piece by piece, and able to say why it stopped taking pieces.
struct BodySink {
  std::function<void()> restart;
  // False refuses the piece; both sinks built here fill error before they return it.
  std::function<bool(std::string_view)> take;
  std::string error;
};

// GETs `url`, following redirects only while they stay on the update host. Returns the final
// answer's status; its body went to `sink`.
base::Result<long> fetch(std::string url, const Origin& allowed, const std::string& what,
                         std::chrono::milliseconds timeout, BodySink& sink) {
  auto client = http::client();
  if (!client) return std::unexpected(client.error());
  // Hop 0 is the original request, so up to 11 requests go out and 10 redirects are followed; an
  // eleventh redirect ends in the error below the loop.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    // The origin is checked before each request, the first included, so a redirect to another host
    // is refused without contacting it.
    auto origin = origin_of(url);
    if (!origin) return std::unexpected(what + " refused: " + origin.error());
    if (*origin != allowed)
      return std::unexpected(what + " refused: " + origin->text() + " is not the update host " + allowed.text());
    sink.restart();
    http::Request request;
    request.url = url;
    request.timeout = timeout;
    // The client must hand redirects back instead of following them, otherwise the origin check
    // above would see only the first URL.
    request.follow_redirects = false;
    auto outcome = (*client)->stream(request, [&sink](std::string_view piece) { return sink.take(piece); });
    // A reason recorded by the sink, such as an exceeded limit, is reported in place of the
    // transfer's own error text.
    if (!outcome.error.empty())
      return std::unexpected(sink.error.empty() ? "GET " + url + ": " + outcome.error : sink.error);
    // Any status outside 300..399 is final, 404 and 500 included; the callers decide which ones
    // they accept.
    if (outcome.status < 300 || outcome.status >= 400) return outcome.status;
    if (outcome.redirect_url.empty())
      return std::unexpected(what + " request answered " + http::status_text(outcome.status) + " without a location");
    url = std::move(outcome.redirect_url);
  }
  return std::unexpected(what + " request redirected more than " + std::to_string(kMaxRedirects) + " times");
}

base::Result<void> download(const Release& release, const Origin& allowed, const Limits& limits, const fs::path& file) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and mode 0600
  // keeps a newly created archive private to this user.
  process::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected("create " + file.string() + ": " + std::strerror(errno));
  std::uint64_t written = 0;
  BodySink sink;
  sink.restart = [&] {
    // Truncating does not move the file offset, so the seek is needed as well: without it the next
    // body would start behind a gap of zero bytes.
    written = 0;
    (void)::ftruncate(fd.get(), 0);
    (void)::lseek(fd.get(), 0, SEEK_SET);
  };
  sink.take = [&](std::string_view piece) {
    // Counted before writing, so the piece that crosses the limit never reaches the file; an
    // archive of exactly the limit passes.
    written += piece.size();
    if (written > limits.max_archive_bytes) {
      sink.error = "archive is larger than " + std::to_string(limits.max_archive_bytes) + " bytes";
      return false;
    }
    auto ok = process::write_all(fd.get(), std::as_bytes(std::span(piece.data(), piece.size())));
    if (!ok) sink.error = "write " + file.string() + ": " + ok.error();
    return ok.has_value();
  };
  auto status = fetch(release.url, allowed, "archive", limits.download_timeout, sink);
  if (!status) return std::unexpected(status.error());
  // Bodies of other statuses were written to the file too, so only a 200 may let the caller go on
  // to verify it.
  if (*status != 200) return std::unexpected("archive request answered " + http::status_text(*status));
  return {};
}

void log_to_stderr(const std::string& line) { base::log_line(line); }

}  // namespace

// Validates every setting before filling the Updater, so a bad key or version fails here and not
// in the middle of an update. The endpoint's origin becomes the one allowed for both the manifest
// and the archive.
base::Result<Updater> Updater::create(Settings settings) {
  if (settings.endpoint.empty()) return std::unexpected(std::string("no update endpoint configured"));
  Updater u;
  auto origin = origin_of(settings.endpoint);
  if (!origin) return std::unexpected("update endpoint: " + origin.error());
  auto key = parse_configured_key(settings.pubkey);
  if (!key) return std::unexpected("updater public key: " + key.error());
  auto current = parse_version(settings.current_version);
  if (!current)
    return std::unexpected("running version \"" + settings.current_version + "\" is not a semantic version");
  std::error_code ec;
  // Resolves symbolic links and fails if the bundle does not exist, so staging and the final swap
  // get the real path.
  auto bundle = fs::canonical(settings.bundle, ec);
  if (ec) return std::unexpected("installed bundle " + settings.bundle.string() + ": " + ec.message());
  u.m_origin = std::move(*origin);
  u.m_key = *key;
  u.m_current = std::move(*current);
  // Has to come before settings is moved, so that m_settings carries the resolved path.
  settings.bundle = std::move(bundle);
  u.m_settings = std::move(settings);
  return u;
}

// An empty optional means there is nothing to install: the server answered 204, or its version is
// not above the running one. Errors are kept for requests and manifests that failed.
base::Result<std::optional<Release>> Updater::check() const {
  const auto& limits = m_settings.limits;
  auto url = expand_endpoint(m_settings.endpoint, build_target(), build_arch(), m_settings.current_version);
  std::string body;
  BodySink sink;
  sink.restart = [&] { body.clear(); };
  sink.take = [&](std::string_view piece) {
    // Tested before appending, so body never grows past the limit: with a limit of 100 and 90
    // bytes held, a piece of 10 fits and one of 11 is refused.
    if (body.size() + piece.size() > limits.max_manifest_bytes) {
      sink.error = "manifest is larger than " + std::to_string(limits.max_manifest_bytes) + " bytes";
      return false;
    }
    body.append(piece);
    return true;
  };
  auto status = fetch(url, m_origin, "manifest", limits.manifest_timeout, sink);
  if (!status) return std::unexpected(status.error());
  if (*status == 204) return std::nullopt;
  if (*status != 200) return std::unexpected("manifest request answered " + http::status_text(*status));
  auto release = parse_manifest(body);
  if (!release) return std::unexpected(release.error());
  // Equal and older versions count as up to date, so 1.2.0 is not replaced by 1.2.0 or 1.2.0-rc.1.
  if (*parse_version(release->version) <= m_current) return std::nullopt;
  return release;
}

// The signature is parsed first, so a malformed one costs no download. Each later step relies on
// the one before it, and the swap is reached only when all of them succeeded.
base::Result<void> Updater::download_and_install(const Release& release) const {
  const auto& limits = m_settings.limits;
  auto signature = parse_signature(release.signature);
  if (!signature) return std::unexpected("update signature: " + signature.error());
  auto staging = Staging::create(m_settings.bundle);
  if (!staging) return std::unexpected(staging.error());
  if (auto fetched = download(release, m_origin, limits, staging->archive()); !fetched) return fetched;
  // Nothing of the archive is unpacked before its signature holds.
  if (auto verified = verify_file(m_key, *signature, staging->archive(), limits.max_archive_bytes); !verified)
    return verified;
  if (auto unpacked = extract_archive(staging->archive(), staging->unpacked(),
                                      {limits.max_unpacked_bytes, limits.max_entries});
      !unpacked)
    return std::unexpected("unpack: " + unpacked.error());
  return swap_into_place(staging->unpacked(), m_settings.bundle);
}

base::Result<Updater> updater_for(const shell::AppHandlePtr& app) {
  auto config = app->try_state<shell::UpdaterConfig>();
  if (!config) return std::unexpected(std::string("the updater plug-in is not registered"));
  // Only the first endpoint is used below; this check keeps front() from being called on an empty
  // list.
  if (config->endpoints.empty()) return std::unexpected(std::string("no update endpoint configured"));
  auto bundle = boot_maintenance::running_bundle_path();
  if (!bundle)
    return std::unexpected(std::string("no installed bundle to update (the program is not in a folder named *.app)"));
  return Updater::create({config->endpoints.front(), config->pubkey, config->current_version, *bundle, Limits{}});
}

// Takes obtaining and restarting as functions, so the sequence itself needs no app handle. restart
// runs only after a successful install.
Outcome run_update(const std::function<base::Result<Updater>()>& obtain, const std::function<void()>& restart,
                   const Log& log) {
  auto updater = obtain();
  if (!updater) {
    log("[updater] init failed: " + updater.error());
    return Outcome::init_failed;
  }
  auto release = updater->check();
  if (!release) {
    log("[updater] check failed: " + release.error());
    return Outcome::check_failed;
  }
  // The outer result has already been checked; this tests the optional inside it.
  if (!*release) {
    log("[updater] up to date");
    return Outcome::up_to_date;
  }
  log("[updater] " + (*release)->version + " available — downloading");
  if (auto installed = updater->download_and_install(**release); !installed) {
    log("[updater] install failed: " + installed.error());
    return Outcome::install_failed;
  }
  log("[updater] installed " + (*release)->version + " — relaunching");
  restart();
  return Outcome::installed;
}

void update_task(const shell::AppRef& app) {
  // The strong handle lives only inside each callback, so this task holds none while it downloads.
  auto obtain = [&app]() -> base::Result<Updater> {
    auto strong = app.lock();
    if (!strong) return std::unexpected(std::string("the app has quit"));
    return updater_for(strong);
  };
  auto restart = [&app] {
    // If the app has quit meanwhile, nothing is restarted and the new bundle stays installed.
    if (auto strong = app.lock()) strong->restart();
  };
  run_update(obtain, restart, log_to_stderr);
}

}  // namespace updater
