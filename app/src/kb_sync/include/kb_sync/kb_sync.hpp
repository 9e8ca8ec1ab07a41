#pragma once
// The local copy of the knowledge base. A loop on a thread of its own asks the service for the
// manifest every 300 s (or at once on `kb-should-sync`) and brings two tiers up to date: the common
// tier in kb/_common and the signed-in user's personal tier in kb/<user id>, each holding
// embeddings.bin, embeddings.json and version.txt. A tier's files are replaced only when both
// downloads completed and the embeddings' digest matched; a failure keeps the files that were there.
// The folders and files are the user's alone (0700 / 0600): a personal tier is private data.
//
// Events: `kb-synced-<tier>` / `kb-up-to-date-<tier>` (the tier's version) per tier, then
// `kb-synced` / `kb-up-to-date` (the personal version) for the sync, and `kb-tier-failed`
// {dir, error, tier, writable} for a tier that failed. Log lines carry "[kb-sync]".

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"

namespace kb_sync {

struct TierManifest {
  std::string version;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> count;
  std::optional<std::string> checksum;
  std::string embeddings_url;
  std::string metadata_url;
};

// Both tiers, or the older single-tier form at the top level (it stands for the personal tier).
struct KbManifest {
  std::optional<TierManifest> common;
  std::optional<TierManifest> personal;
  std::optional<std::string> version;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> count;
  std::optional<std::string> checksum;
  std::optional<std::string> embeddings_url;
  std::optional<std::string> metadata_url;

  // "personal", else the top-level form when its version and both addresses are there.
  std::optional<TierManifest> personal_tier() const;
};

// Unknown keys are ignored and null counts as missing. Error: "decode manifest: <reason>" (a
// tier without version, embeddings_url or metadata_url names the missing field).
base::Result<KbManifest> decode_manifest(std::string_view body);

// How long a sync waits: the manifest request as a whole, and a download that stops moving.
struct Limits {
  std::chrono::milliseconds manifest_timeout{60'000};
  std::chrono::seconds stall_limit{60};
};

// How far an embeddings download may run past the manifest's "size_bytes" before it is refused, so
// that a server cannot fill the disk.
inline constexpr std::uint64_t kSizeMargin = 1 << 20;

struct TierOutcome {
  std::string version;
  bool installed = false;
};

// One sync: nothing when the manifest has no personal tier, else the personal version. Errors:
// "not signed in", "no access token in Keychain", "GET <address>: <cause>", "GET /kb/manifest
// <status>: <body>", "decode manifest: …", folder errors, and the personal tier's error.
base::Result<std::optional<std::string>> sync_if_needed(const shell::AppHandlePtr& app, const Limits& limits = {});

// One tier into `dir`. Errors: "download <tier> embeddings.bin: …", "download <tier>
// embeddings.json: …", "<tier> checksum mismatch: …", "write version.txt: …".
base::Result<TierOutcome> sync_tier(const shell::AppHandlePtr& app, std::string_view tier, const TierManifest& manifest,
                                    const std::filesystem::path& dir, const Limits& limits = {});

// A download that arrived whole (and matched its digest, when one was asked for) in "<dest>.tmp"
// beside its destination. `install` renames it into place; one never installed is removed, so a
// tier's two files can be put in place together.
class StagedFile {
 public:
  StagedFile(std::filesystem::path temp, std::filesystem::path dest);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();
  // Error: "rename <tmp> → <dest>: <cause>".
  base::Result<void> install();

 private:
  std::filesystem::path m_temp;
  std::filesystem::path m_dest;
  bool m_owned = true;
};

struct DownloadOptions {
  std::optional<std::string> checksum;     // the digest the body must have
  std::optional<std::uint64_t> max_bytes;  // a longer body is refused
  std::chrono::seconds stall_limit{60};
};

// GET `url` (no authorization) into "<dest>.tmp", streamed (0600). Errors: "GET download url: …",
// "download <url>: <status>", "create <tmp>: …", "read body: …", "write <tmp>: …", "body over
// <n> bytes", "flush <tmp>: …" and, for a digest that differs, the digest check's text with
// `checksum_mismatch` set.
struct DownloadError {
  std::string text;
  bool checksum_mismatch = false;
};
std::expected<StagedFile, DownloadError> download_atomic(std::string_view url, const std::filesystem::path& dest,
                                                         const DownloadOptions& options = {});

// The digest text as compared: a leading "sha256:" (exactly so) removed, ASCII capitals lowered.
std::string normalize_checksum(std::string_view expected);
// SHA-256 of `file` against `expected`. Errors: "read <path>: …", "expected <x>, got <digest>".
base::Result<void> verify_checksum(const std::filesystem::path& file, std::string_view expected);

std::optional<std::string> read_local_version(const std::filesystem::path& dir);
base::Result<void> write_local_version(const std::filesystem::path& dir, std::string_view version);

// The tier folders, created with their parents when missing; kb/ and the tier are made (or
// tightened to) 0700.
base::Result<std::filesystem::path> kb_dir(const shell::AppHandlePtr& app, std::string_view user_id);
base::Result<std::filesystem::path> kb_common_dir(const shell::AppHandlePtr& app);
// Whether a keychain user id can name a personal folder of its own: not empty, ".", "..", the
// common tier's "_common", nor with "/" or NUL.
bool usable_user_id(std::string_view user_id);

// Logs the failure, tests whether `dir` is writable and emits `kb-tier-failed`.
void emit_tier_failed(const shell::AppHandlePtr& app, std::string_view tier, const std::filesystem::path& dir,
                      std::string_view error);

// Requests for a sync: at most `capacity` wait; a request beyond that is dropped.
class SyncRequests {
 public:
  explicit SyncRequests(std::size_t capacity = 4) : m_capacity(capacity) {}
  // False when the queue was full and the request dropped.
  bool push();
  // Takes one request, waiting at most `limit`; false when none came or the queue is closed.
  bool take_for(std::chrono::milliseconds limit);
  // Wakes a waiting taker for good: every later take answers false at once.
  void close();
  bool closed();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::size_t m_capacity;
  std::size_t m_waiting = 0;
  bool m_closed = false;
};

// What the loop needs of the world; tests replace each.
struct SyncLoopDeps {
  std::function<bool()> running;  // false ends the loop (the app is gone)
  std::function<base::Result<std::optional<std::string>>()> sync;
  std::function<bool(std::chrono::milliseconds)> wait;  // a request taken, or the pause passed
  std::function<void(std::string)> log;
  std::chrono::milliseconds pause{300'000};
};
// One sync at once (only its failure logged), then one per request or per pause, each logged. A
// sync that throws counts as failed with the exception's text; the loop goes on.
void run_sync_loop(const SyncLoopDeps& deps);

// The loop for the life of the app, listening to `kb-should-sync`. Holds the app weakly.
void sync_loop(shell::AppHandlePtr app);
// Runs the loop on a thread of its own (it waits for most of its life); a thread that cannot be
// made is logged, and nothing the loop throws leaves the thread.
void start_sync_loop(const shell::AppHandlePtr& app);

}  // namespace kb_sync
