#pragma once
// Installing an update next to the installed bundle so that a failure leaves it untouched: the
// archive is downloaded and unpacked into a staging folder beside the bundle (same file system),
// and only a complete, checked tree is swapped in, in one rename.

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace updater {

// ".<bundle name>.update-XXXXXX" beside the bundle, holding "archive" (the download) and "bundle"
// (the unpacked tree). Removed with everything in it when the object goes, whatever happened;
// after a swap that includes the bundle it replaced. Creating one first removes what an earlier
// run that was killed left there.
class Staging {
 public:
  static base::Result<Staging> create(const std::filesystem::path& bundle);
  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  ~Staging();

  std::filesystem::path archive() const { return m_folder / "archive"; }
  std::filesystem::path unpacked() const { return m_folder / "bundle"; }

 private:
  explicit Staging(std::filesystem::path folder) : m_folder(std::move(folder)) {}
  std::filesystem::path m_folder;
};

// Checks that `unpacked` holds the program (an executable regular file named Sonavox), gives it
// the installed bundle's folder mode and exchanges the two folders atomically (renameat2
// RENAME_EXCHANGE; on a file system without it, two renames that put the old bundle back when the
// second one fails). Afterwards `unpacked` names the replaced bundle.
base::Result<void> swap_into_place(const std::filesystem::path& unpacked, const std::filesystem::path& bundle);

}  // namespace updater
