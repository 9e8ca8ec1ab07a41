/*
 * Reads a tar archive entry by entry with libarchive and writes each one under a root folder after
 * checking names, links and sizes. extract_archive runs the loop with one Budget; extract_entry
 * makes names plain with entry_path, follows links with resolve_within and then hands the entry to
 * the disk writer. Symbolic links are judged when their entry arrives and again over the finished
 * tree, because a later entry can change where an earlier link leads. The first error ends the
 * run.
 */
#include "updater/safe_extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <vector>

#include "base/debug_quote.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

// Bounds resolve_within, so two links that point at each other end in an error and not in an
// endless loop. The 40th link is still followed, the 41st is not.
constexpr int kMaxLinkHops = 40;

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string quote_name(std::string_view s) { return base::debug_quoted(s); }

std::string archive_error(archive* a) {
  // libarchive returns null when it has recorded no error text, and a std::string cannot be built
  // from null.
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

std::deque<std::string> components(const fs::path& path) {
  std::deque<std::string> out;
  for (const auto& part : path)
    if (!part.empty()) out.push_back(part.string());
  return out;
}

fs::path join(const std::vector<std::string>& parts) {
  fs::path out;
  for (const auto& p : parts) out /= p;
  return out;
}

// A link's target, taken from the folder that holds the link.
base::Result<void> check_link(const fs::path& root, const fs::path& link, std::string_view target,
                              std::string_view kind) {
  // Target "../c" of the link a/b/l is looked up as a/b/../c and gives a/c. An absolute target
  // replaces the left side of `/` and is then refused by resolve_within.
  auto where = resolve_within(root, link.parent_path() / fs::path(target));
  if (!where)
    return std::unexpected(quote_name(link.string()) + ": " + std::string(kind) + " to " + quote_name(target) + " " +
                           where.error());
  return {};
}

// Every symbolic link in the tree, checked once everything is in place: a link may only lead out
// through another link that came later in the archive.
base::Result<void> check_all_links(const fs::path& root) {
  std::error_code ec;
  // The iterator does not descend into linked folders by default, so the walk stays in the tree
  // but still visits the links themselves.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    auto relative = it->path().lexically_relative(root);
    if (auto where = resolve_within(root, relative); !where)
      return std::unexpected(quote_name(relative.string()) + ": symbolic link " + where.error());
  }
  if (ec) return std::unexpected("check links: " + ec.message());
  return {};
}

// An entry is only written into real folders: a link on the way could lead anywhere (also out,
// through a link that a later entry adds).
base::Result<void> check_no_link_on_the_way(const fs::path& root, const fs::path& relative) {
  fs::path prefix;
  // Looks at the folders above the entry; folders that do not exist yet pass. A link at the
  // entry's own name is left to the writer's options.
  for (const auto& part : relative.parent_path()) {
    prefix /= part;
    struct stat st {};
    if (::lstat((root / prefix).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(quote_name(relative.string()) + ": written through the symbolic link " +
                             quote_name(prefix.string()));
  }
  return {};
}

// One Budget serves the whole archive, so many small files count like one large one. `bytes` grows
// with the data actually read, and a total of exactly max_bytes is accepted.
struct Budget {
  ExtractLimits limits;
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
  base::Result<void> add_bytes(std::int64_t n) {
    bytes += static_cast<std::uint64_t>(n);
    if (bytes > limits.max_bytes)
      return std::unexpected("archive holds more than " + std::to_string(limits.max_bytes) + " bytes");
    return {};
  }
};

base::Result<void> copy_data(archive* in, archive* out, Budget& budget, const fs::path& name) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(in, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    // libarchive's codes fall as they get worse, so this lets warnings through and stops at failed
    // or fatal results.
    if (rc < ARCHIVE_WARN) return std::unexpected("read " + quote_name(name.string()) + ": " + archive_error(in));
    // Counted before the write, so the block that goes over the limit does not reach the disk.
    if (auto ok = budget.add_bytes(static_cast<std::int64_t>(size)); !ok) return ok;
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN)
      return std::unexpected("write " + quote_name(name.string()) + ": " + archive_error(out));
  }
}

// One entry, checked and written; `entry`'s names are rewritten to absolute ones under `root`.
base::Result<void> extract_entry(archive* in, archive* out, archive_entry* entry, const fs::path& root,
                                 Budget& budget) {
  const char* raw = archive_entry_pathname(entry);
  auto relative = entry_path(raw ? raw : "");
  if (!relative) return std::unexpected(relative.error());
  if (relative->empty()) return {};  // the folder itself

  if (auto direct = check_no_link_on_the_way(root, *relative); !direct) return direct;

  const char* hardlink = archive_entry_hardlink(entry);
  auto type = archive_entry_filetype(entry);
  std::string target_path;
  // Tested before the file type, since the link target is what marks a hard link. It counts from
  // the archive's root, unlike a symbolic link's target, so it is resolved from `root` directly.
  if (hardlink) {
    auto target = entry_path(hardlink);
    if (!target || target->empty())
      return std::unexpected(quote_name(relative->string()) + ": hard link to " + quote_name(hardlink) + " " +
                             (target ? std::string("names the folder itself") : target.error()));
    if (auto where = resolve_within(root, *target); !where)
      return std::unexpected(quote_name(relative->string()) + ": hard link to " + quote_name(hardlink) + " " +
                             where.error());
    target_path = (root / *target).string();
  } else if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    if (!target || !*target)
      return std::unexpected(quote_name(relative->string()) + ": symbolic link without a target");
    if (auto ok = check_link(root, *relative, target, "symbolic link"); !ok) return ok;
  } else if (type != AE_IFREG && type != AE_IFDIR) {
    return std::unexpected(quote_name(relative->string()) + ": neither a file, a folder nor a link");
  }
  // Refuses a file by its declared size before it is written: with a limit of 100 and 80 bytes
  // used, a declared 30 makes 110. The sum is not stored, as copy_data adds the real bytes.
  if (archive_entry_size_is_set(entry) && type == AE_IFREG)
    if (budget.bytes + static_cast<std::uint64_t>(archive_entry_size(entry)) > budget.limits.max_bytes)
      return std::unexpected("archive holds more than " + std::to_string(budget.limits.max_bytes) + " bytes");

  auto absolute = (root / *relative).string();
  // The disk writer takes relative names from the working directory, so the entry and a hard
  // link's target are both put under `root`. A symbolic link's target stays as written.
  archive_entry_set_pathname(entry, absolute.c_str());
  if (hardlink) archive_entry_set_hardlink(entry, target_path.c_str());
  if (archive_write_header(out, entry) < ARCHIVE_WARN)
    return std::unexpected("write " + quote_name(relative->string()) + ": " + archive_error(out));
  if (auto copied = copy_data(in, out, budget, *relative); !copied) return copied;
  if (archive_write_finish_entry(out) < ARCHIVE_WARN)
    return std::unexpected("write " + quote_name(relative->string()) + ": " + archive_error(out));
  return {};
}

}  // namespace

base::Result<fs::path> entry_path(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("an entry without a name"));
  if (name.front() == '/') return std::unexpected(quote_name(name) + ": absolute name");
  if (name.find('\0') != std::string_view::npos) return std::unexpected(quote_name(name) + ": NUL in the name");
  fs::path out;
  // Whole parts are compared: "a..b" is an ordinary name, while "a/../b" is refused although it
  // would stay inside.
  for (const auto& part : fs::path(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(quote_name(name) + ": \"..\" in the name");
    out /= part;
  }
  return out;
}

// Walks the path part by part: `at` is the place reached, `pending` what is still to go. With a
// link a/l to "../b", the path a/l/c reaches a/l, falls back to a, continues with .., b, c and
// ends at b/c.
base::Result<fs::path> resolve_within(const fs::path& root, const fs::path& path) {
  if (path.is_absolute()) return std::unexpected(std::string("leads out of the folder"));
  std::vector<std::string> at;  // where we stand, relative to root, links resolved
  auto pending = components(path);
  int hops = 0;
  while (!pending.empty()) {
    auto part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (at.empty()) return std::unexpected(std::string("leads out of the folder"));
      at.pop_back();
      continue;
    }
    at.push_back(part);
    auto here = root / join(at);
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++hops > kMaxLinkHops) return std::unexpected(std::string("passes through too many links"));
    std::error_code ec;
    auto target = fs::read_symlink(here, ec);
    if (ec) return std::unexpected("cannot be read: " + ec.message());
    if (target.is_absolute()) return std::unexpected(std::string("leads out of the folder"));
    // The link's own name goes, because its target counts from the folder that holds it. The
    // target's parts are then walked before the rest of the path.
    at.pop_back();
    auto inner = components(target);
    pending.insert(pending.begin(), inner.begin(), inner.end());
  }
  return join(at);
}

base::Result<void> extract_archive(const fs::path& archive_file, const fs::path& destination, ExtractLimits limits) {
  Reader in(archive_read_new(), &archive_read_free);
  Writer out(archive_write_disk_new(), &archive_write_free);
  if (!in || !out) return std::unexpected(std::string("cannot set up the archive reader"));
  archive_read_support_filter_all(in.get());
  archive_read_support_format_tar(in.get());
  // No owner, no set-id bits (they come back only with ARCHIVE_EXTRACT_PERM), the file mode less
  // the umask; and nothing written through a link that is already on disk.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
  if (archive_read_open_filename(in.get(), archive_file.c_str(), 1 << 16) != ARCHIVE_OK)
    return std::unexpected("read archive: " + archive_error(in.get()));

  Budget budget{limits};
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected("read archive: " + archive_error(in.get()));
    if (++budget.entries > limits.max_entries)
      return std::unexpected("archive holds more than " + std::to_string(limits.max_entries) + " entries");
    if (auto ok = extract_entry(in.get(), out.get(), entry, destination, budget); !ok) return ok;
  }
  // Closing applies folder times the writer held back, and a failure has to be caught here, as the
  // destructor drops the result of archive_write_free.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return std::unexpected("write: " + archive_error(out.get()));
  return check_all_links(destination);
}

}  // namespace updater
