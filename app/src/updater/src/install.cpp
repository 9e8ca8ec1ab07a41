#include "updater/install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "boot_maintenance/boot_maintenance.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

std::string system_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string staging_prefix(const fs::path& bundle) { return "." + bundle.filename().string() + ".update-"; }

// What a run that ended without its destructors (killed, power lost) left beside the bundle. The
// single-instance guard keeps a second update of the same bundle from running at the same time.
void remove_leftovers(const fs::path& bundle) {
  std::error_code ec;
  const auto prefix = staging_prefix(bundle);
  for (fs::directory_iterator it(bundle.parent_path(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix) && it->is_directory(ec) && !it->is_symlink(ec)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
}

}  // namespace

base::Result<Staging> Staging::create(const fs::path& bundle) {
  remove_leftovers(bundle);
  auto pattern = (bundle.parent_path() / (staging_prefix(bundle) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    return std::unexpected(system_text("create a staging folder beside " + bundle.string()));
  Staging staging{fs::path(pattern)};
  if (::mkdir(staging.unpacked().c_str(), 0700) != 0)
    return std::unexpected(system_text("create " + staging.unpacked().string()));
  return staging;
}

Staging::Staging(Staging&& other) noexcept : m_folder(std::exchange(other.m_folder, {})) {}

Staging::~Staging() {
  if (m_folder.empty()) return;
  std::error_code ec;
  fs::remove_all(m_folder, ec);
}

base::Result<void> swap_into_place(const fs::path& unpacked, const fs::path& bundle) {
  auto program = boot_maintenance::program_in_bundle(unpacked);
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return std::unexpected("update archive holds no " + program.filename().string() + " program");
  struct stat installed {};
  if (::stat(bundle.c_str(), &installed) != 0) return std::unexpected(system_text("read " + bundle.string()));
  if (::chmod(unpacked.c_str(), installed.st_mode & 07777) != 0)
    return std::unexpected(system_text("chmod " + unpacked.string()));

  if (::renameat2(AT_FDCWD, unpacked.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(system_text("replace " + bundle.string()));
  // No atomic exchange on this file system: move the old bundle aside, the new one in, and the old
  // one back should the second step fail.
  auto previous = unpacked.parent_path() / "previous";
  if (::rename(bundle.c_str(), previous.c_str()) != 0)
    return std::unexpected(system_text("replace " + bundle.string()));
  if (::rename(unpacked.c_str(), bundle.c_str()) != 0) {
    auto error = system_text("replace " + bundle.string());
    (void)::rename(previous.c_str(), bundle.c_str());
    return std::unexpected(error);
  }
  (void)::rename(previous.c_str(), unpacked.c_str());
  return {};
}

}  // namespace updater
