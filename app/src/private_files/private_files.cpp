/*
 * Creates or tightens folders and files through system calls that take the mode at creation, then
 * checks the mode of what was already there. The two whole-file writers differ in how they open
 * the file and share one write-and-close step. Failures there come back as error text, while the
 * log helpers answer with the default limit or false.
 */
#include "private_files/private_files.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace private_files {
namespace {

namespace fs = std::filesystem;

std::string system_text(int error) { return std::strerror(error); }

Result<void> write_and_close(process::Fd fd, std::string_view content) {
  if (auto written = process::write_all(fd.get(), std::as_bytes(std::span(content))); !written)
    return std::unexpected(written.error());
  // The close is checked because some file systems report a failed write only here. release()
  // gives up ownership first, so the destructor cannot close the same number again; after a failed
  // write above, the destructor does the closing.
  if (::close(fd.release()) != 0) return std::unexpected(system_text(errno));
  return {};
}

}  // namespace

Result<void> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // The mode is given at creation, so a new folder is never open to others, even briefly. EEXIST
  // passes because the stat below decides whether the existing entry is a folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_text(errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(system_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(system_text(ENOTDIR));
  // The mask only removes access: 0755 & 077 is 055, so the folder becomes 0700, while 0500 stays
  // as it is.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    return std::unexpected(system_text(errno));
  return {};
}

Result<process::Fd> open_private(const fs::path& path, Open mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Open::append ? O_APPEND : O_TRUNC);
  process::Fd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return std::unexpected(system_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_text(errno));
  // The 0600 given to open counts only for a new file, so an existing 0644 one is cut to 0600
  // here. Working on the descriptor changes the file that was opened, even if the path has since
  // been renamed.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0) return std::unexpected(system_text(errno));
  return fd;
}

Result<void> write_private_file(const fs::path& path, std::string_view content) {
  auto fd = open_private(path, Open::truncate);
  if (!fd) return std::unexpected(fd.error());
  return write_and_close(std::move(*fd), content);
}

Result<Created> write_new_private_file(const fs::path& path, std::string_view content) {
  // O_EXCL makes the existence check and the creation one step, so two writers cannot both create
  // the name.
  process::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd && errno == EEXIST) return Created::name_taken;
  if (!fd) return std::unexpected(system_text(errno));
  if (auto written = write_and_close(std::move(fd), content); !written) return std::unexpected(written.error());
  return Created::written;
}

std::uint64_t log_max_bytes(const char* text) {
  if (!text) return kDefaultLogMaxBytes;
  std::string_view digits(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return kDefaultLogMaxBytes;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for 64 bits, such as 18446744073709551616, sets ec and gives the default.
  if (ec != std::errc{} || end != digits.data() + digits.size() || value == 0) return kDefaultLogMaxBytes;
  return value;
}

bool rotate_if_larger(const fs::path& path, std::uint64_t limit) {
  struct stat st {};
  // A file of exactly `limit` bytes stays; one byte more moves it. A missing file gives false.
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= limit) return false;
  // rename() replaces an existing previous generation in one step.
  auto previous = path;
  // += extends the file name itself, "hud.log" to "hud.log.1"; the / operator would add a path
  // component.
  previous += ".1";
  return ::rename(path.c_str(), previous.c_str()) == 0;
}

}  // namespace private_files
