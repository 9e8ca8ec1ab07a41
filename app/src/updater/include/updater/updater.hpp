#pragma once
// The self-update flow, once per start when SVC_UPDATER_ENABLED is "1": ask the update endpoint
// whether a newer version exists, download its archive, verify the archive's minisign signature
// against the configured key, unpack it into a staging folder beside the installed bundle, swap it
// in and restart the app through its normal exit path (the children stop first). Every outcome is
// one "[updater] " line on standard error; a failure leaves the installed bundle as it was.
//
// Only the update endpoint's host is ever contacted: a manifest or archive address on another
// host, or a redirect to one, is refused.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "shell/app.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/version.hpp"

namespace updater {

struct Limits {
  std::uint64_t max_manifest_bytes = 1 << 20;
  std::uint64_t max_archive_bytes = std::uint64_t{512} << 20;
  std::uint64_t max_unpacked_bytes = std::uint64_t{2} << 30;
  std::uint64_t max_entries = 100'000;
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::milliseconds download_timeout{15 * 60'000};
};

struct Settings {
  std::string endpoint;  // with the {{target}}, {{arch}} and {{current_version}} placeholders
  std::string pubkey;    // the configuration's form: Base64 of the minisign public-key file
  std::string current_version;
  std::filesystem::path bundle;  // the installed bundle that an update replaces
  Limits limits;
};

class Updater {
 public:
  // Errors: "no update endpoint configured", "update endpoint: ...", "updater public key: ...",
  // "running version ... is not a semantic version", "installed bundle ...: ...".
  static base::Result<Updater> create(Settings settings);

  // The release the endpoint offers when it is newer than the running version; nothing for 204 or
  // a release that is not newer.
  base::Result<std::optional<Release>> check() const;

  // Downloads, verifies, unpacks and swaps in the release.
  base::Result<void> download_and_install(const Release& release) const;

 private:
  Updater() = default;
  Settings m_settings;
  PublicKey m_key;
  Version m_current;
  Origin m_origin;
};

// The updater for the running app: the updater plug-in's configuration and the running bundle.
base::Result<Updater> updater_for(const shell::AppHandlePtr& app);

enum class Outcome { init_failed, up_to_date, check_failed, install_failed, installed };
using Log = std::function<void(const std::string& line)>;

// The flow: obtain, check, download and install, then `restart`. Writes one line per step to `log`.
Outcome run_update(const std::function<base::Result<Updater>()>& obtain, const std::function<void()>& restart,
                   const Log& log);

// The task the setup hook starts (detached, on a thread of its own: a download may take minutes):
// run_update for the app, logging to standard error, restarting through the app's exit path. It
// holds the app weakly and locks it only to read the configuration and to restart, so a download in
// flight never keeps a quitting app alive.
void update_task(const shell::AppRef& app);

}  // namespace updater
