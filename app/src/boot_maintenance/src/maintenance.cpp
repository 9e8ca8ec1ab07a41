/*
 * Carries out the handler maintenance on disk and through the desktop tools. spawn hands the
 * bundle to a thread whose body, run, calls reregister_self and then, only if that succeeded,
 * run_cleanup. That order means older entries are deleted only once the running copy's entry is
 * written and made the default. The two halves share no memory: the cleanup reads the folders
 * afresh from disk. Errors come back as result texts and end as log lines, and nothing is retried.
 */
#include "boot_maintenance/boot_maintenance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>
#include <system_error>

#include "app_runtime/thread.hpp"
#include "base/log_line.hpp"
#include "base/utf8.hpp"
#include "boot_maintenance/claims.hpp"
#include "process/child.hpp"

namespace boot_maintenance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The desktop tools finish in well under a second; a hung one must not hold the thread forever.
constexpr auto kToolLimit = 10s;
// Desktop entries are a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxEntryBytes = 1 << 20;

using base::log_line;

// A negative code is written as "None"; code 1 gives "Some(1)".
std::string exit_text(process::ExitStatus status) {
  return status.code >= 0 ? "Some(" + std::to_string(status.code) + ")" : "None";
}

// Runs a desktop tool with an argument list (no shell) to its end, bounded; its output is dropped.
base::Result<void> run_tool(const std::string& program, const std::vector<std::string>& args,
                            const std::string& label) {
  auto ran = process::run_capture_for(program, args, kToolLimit);
  if (!ran) return std::unexpected(label + ": " + ran.error());
  if (ran->status.code != 0) return std::unexpected(label + " exit " + exit_text(ran->status));
  return {};
}

// The cache only speeds up lookups (and helps xdg-utils' own ones): a system without the tool, or
// where it fails, still gets the entry, the default handler and the ghost cleanup.
void refresh_mime_cache(const fs::path& folder) {
  if (auto refreshed = run_tool("update-desktop-database", {folder.string()}, "update-desktop-database"); !refreshed)
    log_line("[boot-maint] MIME cache of " + folder.string() + " not refreshed: " + refreshed.error());
}

// Replaces the file only when its content differs, through a temporary file and a rename so that
// a reader never sees half an entry.
base::Result<void> write_entry(const fs::path& path, const std::string& text) {
  // A file that is absent or cannot be read does not match, and so goes on to be written.
  if (auto current = base::read_utf8_file(path); current && *current == text) return {};
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  // The process id keeps two running copies apart, and since the name no longer ends in
  // ".desktop", list_claims passes over a leftover.
  auto tmp = path.string() + ".tmp." + std::to_string(::getpid());
  // O_TRUNC lets a leftover of the same name be reused, while O_NOFOLLOW makes the open fail if
  // that name is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected("write " + path.string() + ": " + std::strerror(errno));
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Kept before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // After a complete write the failure came from rename, whose errno must be taken before unlink
    // can change it.
    if (written) err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("write " + path.string() + ": " + std::strerror(err));
  }
  return {};
}

std::optional<Claim> read_claim(const fs::path& entry) {
  std::error_code ec;
  // The size is checked before any content is loaded. On an error file_size returns the largest
  // value, so an entry that vanishes between the two calls is rejected as well.
  if (!fs::is_regular_file(entry, ec) || fs::file_size(entry, ec) > kMaxEntryBytes || ec) return std::nullopt;
  auto text = base::read_utf8_file(entry);
  if (!text) return std::nullopt;
  return parse_claim(entry, *text);
}

// The claims of every desktop entry in the folders, in folder order and by name within a folder.
std::vector<Claim> list_claims(const std::vector<fs::path>& folders) {
  std::vector<Claim> claims;
  // A folder can be named twice, for instance in XDG_DATA_DIRS; without this set its ghosts would
  // be listed twice and the second unlink would fail.
  std::set<fs::path> seen;
  for (const auto& folder : folders) {
    std::vector<fs::path> entries;
    std::error_code ec;
    // A folder that does not exist sets ec and yields no entries. An error midway ends the walk of
    // that folder only, and the entries found so far are still read.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".desktop") entries.push_back(it->path());
    // Directory iteration has no defined order; sorting makes the result and the log lines
    // repeatable.
    std::ranges::sort(entries);
    for (const auto& entry : entries)
      if (auto claim = read_claim(entry); claim && seen.insert(entry).second) claims.push_back(std::move(*claim));
  }
  return claims;
}

}  // namespace

std::optional<fs::path> bundle_path_for(const fs::path& exe) {
  if (!exe.has_parent_path() || !exe.has_filename()) return std::nullopt;
  auto folder = exe.parent_path();
  // The comparison is exact: /opt/X.app/Sonavox gives /opt/X.app, while a folder ending in ".APP"
  // gives nothing. A folder called just ".app" is refused too, since a leading dot starts no
  // extension.
  if (folder.extension() != ".app") return std::nullopt;
  return folder;
}

std::optional<fs::path> running_bundle_path() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return bundle_path_for(exe);
}

fs::path program_in_bundle(const fs::path& bundle) { return bundle / kProgramName; }

base::Result<void> reregister_self(const fs::path& bundle) {
  struct stat st {};
  // Checked before anything is written, so a bundle that has been moved or deleted does not get
  // registered.
  if (::stat(bundle.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected("bundle path missing: " + bundle.string());
    return std::unexpected("bundle path " + bundle.string() + ": " + std::strerror(errno));
  }
  auto folder = application_dirs_from_environment().user;
  if (!folder) return std::unexpected(std::string("no applications folder (HOME and XDG_DATA_HOME unset)"));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return std::unexpected("create " + folder->string() + ": " + ec.message());
  if (auto written = write_entry(*folder / kEntryName, render_entry(entry_template(), program_in_bundle(bundle)));
      !written)
    return written;
  // Returns nothing, so a failed refresh cannot stop the registration.
  refresh_mime_cache(*folder);
  // The tool receives only the entry's file name, not its path, so the entry has to be in the
  // applications folder by now. Its outcome decides whether run goes on to the cleanup.
  return run_tool("xdg-mime", {"default", std::string(kEntryName), std::string(kSchemeMimeType)}, "xdg-mime default");
}

base::Result<std::uint64_t> run_cleanup(const fs::path& bundle) {
  auto dirs = application_dirs_from_environment();
  if (!dirs.user) return std::unexpected(std::string("no applications folder (HOME and XDG_DATA_HOME unset)"));
  std::vector<fs::path> folders{*dirs.user};
  folders.insert(folders.end(), dirs.system.begin(), dirs.system.end());

  const auto running = program_in_bundle(bundle);
  std::uint64_t removed = 0;
  std::set<fs::path> changed_folders;
  // list_claims has finished its walk before the first unlink, so no folder changes while it is
  // being iterated.
  for (const auto& claim : list_claims(folders)) {
    // A relative program is not looked up, because stat would resolve it against the current
    // working directory.
    auto state = claim.program && claim.program->is_absolute() ? program_state(*claim.program) : ProgramState::unknown;
    if (decide(claim, state, running) != Decision::remove_ghost) continue;
    // A failed deletion, such as in a system folder the user may not write, is logged and not
    // counted, and the loop goes on.
    if (::unlink(claim.entry.c_str()) != 0) {
      log_line("[boot-maint] unregister " + claim.entry.string() + " err: " + std::strerror(errno));
      continue;
    }
    log_line("[boot-maint] unregistered stale: " + claim.entry.string());
    ++removed;
    // The walk is recursive, so this may be a subfolder of an applications folder. The set leads
    // to one refresh per folder, however many entries it lost.
    changed_folders.insert(claim.entry.parent_path());
  }
  for (const auto& folder : changed_folders) refresh_mime_cache(folder);
  return removed;
}

void run(const std::optional<fs::path>& bundle) {
  if (!bundle) {
    log_line(
        "[boot-maint] dev mode (no .app bundle) — skipping LS hygiene to preserve any existing sonavox:// handler");
    return;
  }
  // Deleting other entries after a failed registration could leave the scheme without a working
  // handler.
  if (auto registered = reregister_self(*bundle); !registered) {
    log_line("[boot-maint] re-register failed — ABORT cleanup to preserve existing handlers: " + registered.error());
    return;
  }
  log_line("[boot-maint] re-registered our bundle for " + std::string(kScheme) + "://");
  if (auto removed = run_cleanup(*bundle))
    log_line("[boot-maint] ghost-handler cleanup: " + std::to_string(*removed) + " stale claim(s) removed");
  else log_line("[boot-maint] ghost-handler cleanup failed: " + removed.error());
}

void spawn(std::optional<fs::path> bundle) {
  // The bundle is moved into the closure, so the thread owns it and does not depend on the
  // caller's variable after spawn returns.
  auto started = app_runtime::spawn_thread([bundle = std::move(bundle)] {
    // File system and string operations in run can throw; both handlers turn that into a log line
    // instead of letting it leave the thread body.
    try {
      run(bundle);
    } catch (const std::exception& e) {
      log_line(std::string("[boot-maint] maintenance ended: ") + e.what());
    } catch (...) {
      log_line("[boot-maint] maintenance ended: unknown failure");
    }
  });
  if (!started) log_line("[boot-maint] " + started.error());
}

}  // namespace boot_maintenance
