/*
 * Copies the engine bundle from the app's resources to the local data folder and reuses that copy
 * while its fingerprint still matches. The source is located first, then the stamp in the staged
 * copy is compared with a fresh fingerprint, and only a difference leads to a new copy. That copy
 * is built in a separate folder, stamped after the last file and then renamed into place, so a
 * copy that was cut short is not taken for a finished one. When staging fails, the caller gets no
 * path and the reason goes to the log.
 */
#include "sidecar_zarn/staging.hpp"

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "sidecar/text.hpp"

namespace sidecar_zarn {
namespace fs = std::filesystem;
namespace {

using sidecar::log_line;

// Gives "size:mtime" in whole seconds, such as "120:1700000000". An absent file gives "missing",
// so its appearance or loss changes the fingerprint too.
std::string file_part(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "missing";
  long long mtime = st.st_mtim.tv_sec > 0 ? static_cast<long long>(st.st_mtim.tv_sec) : 0;
  return std::to_string(st.st_size) + ":" + std::to_string(mtime);
}

std::string error_text(const std::error_code& ec, const fs::path& where) { return where.string() + ": " + ec.message(); }

std::string trimmed(std::string s) {
  auto space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); };
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && space(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

// Compares the paths as text, without touching the disk. Under root /a, the path /a/x/../b becomes
// "b" and is inside, while /a/../c becomes "../c" and is not.
bool inside(const fs::path& path, const fs::path& root) {
  auto rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// `root` is the top of the tree being copied; `chain` holds the folders being copied through links
// right now, so a link that points back up cannot recurse forever.
std::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to, const fs::path& root,
                                           std::set<fs::path>& chain) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(error_text(ec, to));
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(error_text(ec, from));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(error_text(ec, from));
    const auto& src = it->path();
    auto dst = to / src.filename();
    // The link itself is examined here, not its target, so that linked folders reach the branch
    // below instead of being walked like real ones.
    auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(error_text(ec, src));
    if (fs::is_directory(status)) {
      if (auto r = copy_tree(src, dst, root, chain); !r) return r;
      continue;
    }
    if (fs::is_symlink(status) && fs::is_directory(src, ec)) {
      auto target = fs::read_symlink(src, ec);
      if (ec) return std::unexpected(error_text(ec, src));
      // A relative link that stays within the tree is recreated as a link, because its target is
      // copied as well and keeps the same relative position.
      if (target.is_relative() && inside(src.parent_path() / target, root)) {
        fs::create_directory_symlink(target, dst, ec);
        if (ec) return std::unexpected(error_text(ec, dst));
        continue;
      }
      // Other folder links are replaced by a copy of what they point to. The canonical path gives
      // each folder a single spelling, so reaching it again by another route is recognised as a
      // loop.
      auto real = fs::canonical(src, ec);
      if (ec) return std::unexpected(error_text(ec, src));
      if (!chain.insert(real).second) return std::unexpected(src.string() + ": symbolic link loop");
      auto copied = copy_tree(real, dst, root, chain);
      // Removed once its copy is done, so two links side by side may lead to the same folder; only
      // a link nested inside its own target is an error.
      chain.erase(real);
      if (!copied) return copied;
      continue;
    }
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(error_text(ec, src));
    // The mode has to carry over because `bun` is executed from the copy.
    fs::permissions(dst, fs::status(src).permissions(), ec);
    if (ec) return std::unexpected(error_text(ec, dst));
  }
  return {};
}

}  // namespace

// Joins the app version and the three file marks with "|". Only these inputs decide whether the
// bundle is staged again.
std::string fingerprint(const fs::path& bundle) {
  return std::string(app_version) + "|" + file_part(bundle / "server.ts") + "|" + file_part(bundle / "bun") + "|" +
         file_part(bundle / "package.json");
}

std::expected<void, std::string> copy_dir_all(const fs::path& from, const fs::path& to) {
  std::set<fs::path> chain;
  return copy_tree(from, to, from, chain);
}

std::optional<fs::path> find_source_bundle(const fs::path& resources) {
  for (auto candidate : {resources / "resources" / "velmora-sidecar", resources / "velmora-sidecar"}) {
    std::error_code ec;
    if (fs::exists(candidate / "server.ts", ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> stage_bundle(const fs::path& source, const fs::path& local_data) {
  auto staged = local_data / "velmora-sidecar";
  auto staging = local_data / "velmora-sidecar.staging";
  // Taken before the copy starts: if the source changes meanwhile, the stamp holds the older value
  // and the next comparison stages again.
  auto print = fingerprint(source);
  std::error_code ec;
  if (fs::exists(staged / "server.ts", ec)) {
    std::ifstream stamp_file(staged / ".staged-version");
    std::stringstream stamp;
    stamp << stamp_file.rdbuf();
    // Reading through rdbuf leaves the stream's own flags alone, so this is true when the stamp
    // could not be opened.
    if (!stamp_file) {
      log_line("[zarn-sidecar] staged bundle has no fingerprint — re-staging");
    } else if (auto old = trimmed(stamp.str()); old == print) {
      return staged;
    } else {
      log_line("[zarn-sidecar] staged bundle fingerprint " + old + " != resource " + print + " — re-staging");
    }
  }
  auto fail = [](const std::string& why) -> std::optional<fs::path> {
    log_line("[zarn-sidecar] staging failed: " + why);
    return std::nullopt;
  };
  // Clears what an interrupted earlier run may have left, so that no old files mix into the new
  // copy.
  fs::remove_all(staging, ec);
  fs::create_directories(local_data, ec);
  if (ec) return fail("create " + local_data.string() + ": " + ec.message());
  auto started = std::chrono::steady_clock::now();
  log_line("[zarn-sidecar] staging bundle " + source.string() + " → " + staging.string());
  if (auto copied = copy_dir_all(source, staging); !copied) {
    fs::remove_all(staging, ec);
    return fail("staging copy failed: " + copied.error());
  }
  {
    std::ofstream stamp(staging / ".staged-version", std::ios::binary | std::ios::trunc);
    stamp << print;
    if (!stamp.flush()) return fail("write version stamp: " + std::string(std::strerror(errno)));
  }
  // A directory cannot be renamed over a non-empty one, so the old copy goes first. Both folders
  // share one parent, which lets the rename move the whole tree in one step.
  fs::remove_all(staged, ec);
  fs::rename(staging, staged, ec);
  if (ec) return fail("rename staging → target: " + ec.message());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log_line("[zarn-sidecar] staged " + print + " in " + std::to_string(ms) + "ms");
  return staged;
}

std::optional<fs::path> resolve_staged_dir(const shell::AppHandlePtr& app) {
  auto resources = app->resource_dir();
  if (!resources) return std::nullopt;
  auto source = find_source_bundle(*resources);
  // Having no bundle in the resources is not logged as a failure; choose_command then goes on to
  // look for a checkout.
  if (!source) return std::nullopt;
  auto local = app->app_local_data_dir();
  if (!local) {
    log_line("[zarn-sidecar] staging failed: app_local_data_dir: " + local.error());
    return std::nullopt;
  }
  return stage_bundle(*source, *local);
}

}  // namespace sidecar_zarn
