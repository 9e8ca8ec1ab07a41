/*
 * Streams a URL into a `.tmp` file next to its destination, checks the result, and returns a
 * StagedFile that replaces the destination only when the caller runs install(). The temporary file
 * has one owner at a time: TempFile while bytes arrive, then StagedFile, and whichever holds it
 * unlinks it on destruction. So every early return cleans up by itself, and an existing
 * destination keeps its old content until the rename.
 */
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <openssl/evp.h>

#include "base/debug_quote.hpp"
#include "base/utf8.hpp"
#include "fd_io/fd_io.hpp"
#include "http/client.hpp"
#include "kb_sync/kb_sync.hpp"
#include "private_files/private_files.hpp"
#include "process/fd.hpp"

namespace kb_sync {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) { return base::debug_quoted(path.native()); }
std::string system_error(int err) { return std::strerror(err); }

// The temporary file a download streams into, removed unless it was handed on as a StagedFile.
class TempFile {
 public:
  TempFile(fs::path path, std::optional<std::uint64_t> max_bytes) : m_path(std::move(path)), m_max(max_bytes) {}
  ~TempFile() {
    m_fd.reset();
    if (!m_kept) ::unlink(m_path.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates (or truncates) the file on first use; false with `error` set on a failure.
  bool write(std::string_view chunk) {
    if (!open()) return false;
    // A chunk is counted only after passing this test, so m_written never exceeds the limit and
    // the subtraction cannot wrap. With a limit of 100 and 90 bytes written, 10 more pass and 11
    // are refused.
    if (m_max && chunk.size() > *m_max - m_written) {
      error = "body over " + std::to_string(*m_max) + " bytes";
      return false;
    }
    m_written += chunk.size();
    if (fd_io::write_all(m_fd.get(), chunk)) return true;
    error = "write " + quoted(m_path) + ": " + system_error(errno);
    return false;
  }
  // Opens the file too, so a body without a single chunk still yields an empty file. The fsync
  // puts the data on disk before a later rename can expose it under the final name. No write() may
  // follow: the descriptor is gone, and opening again would truncate the file.
  bool finish() {
    if (!open()) return false;
    if (::fsync(m_fd.get()) != 0) {
      error = "flush " + quoted(m_path) + ": " + system_error(errno);
      return false;
    }
    m_fd.reset();
    return true;
  }
  // From here the StagedFile must remove the file; the flag stops this object's destructor from
  // unlinking it first.
  StagedFile keep(const fs::path& dest) {
    m_kept = true;
    return StagedFile(m_path, dest);
  }
  const fs::path& path() const { return m_path; }
  std::string error;

 private:
  bool open() {
    if (m_fd) return true;
    auto fd = private_files::open_private(m_path, private_files::Open::truncate);
    if (!fd) {
      error = "create " + quoted(m_path) + ": " + fd.error();
      return false;
    }
    m_fd = std::move(*fd);
    return true;
  }

  fs::path m_path;
  std::optional<std::uint64_t> m_max;
  std::uint64_t m_written = 0;
  process::Fd m_fd;
  bool m_kept = false;
};

}  // namespace

std::string normalize_checksum(std::string_view expected) {
  if (expected.starts_with("sha256:")) expected.remove_prefix(7);
  std::string out(expected);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Read in blocks, so a large embeddings file is never held whole.
base::Result<void> verify_checksum(const fs::path& file, std::string_view expected) {
  auto want = normalize_checksum(expected);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("read " + quoted(file) + ": " + system_error(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::array<char, 1 << 16> block;
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may change errno.
      int err = errno;
      ::close(fd);
      return std::unexpected("read " + quoted(file) + ": " + system_error(err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string got;
  // High half of the byte first: 0xA7 becomes "a7". The 32 bytes of a SHA-256 digest give 64
  // lower-case digits, which is why the expected text is lowered before the comparison.
  for (unsigned int i = 0; i < length; ++i) {
    got += kHex[digest[i] >> 4];
    got += kHex[digest[i] & 0xf];
  }
  if (got != want) return std::unexpected("expected " + want + ", got " + got);
  return {};
}

StagedFile::StagedFile(fs::path temp, fs::path dest) : m_temp(std::move(temp)), m_dest(std::move(dest)) {}

// The source gives up ownership, otherwise its destructor would unlink the file the new object
// still has to install.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : m_temp(std::move(other.m_temp)), m_dest(std::move(other.m_dest)), m_owned(std::exchange(other.m_owned, false)) {}

StagedFile::~StagedFile() {
  if (m_owned) ::unlink(m_temp.c_str());
}

// Works once: after a success, or on a moved-from object, it returns an error. When the rename
// fails, ownership stays, so the destructor still removes the temporary file.
base::Result<void> StagedFile::install() {
  if (!m_owned) return std::unexpected("rename " + quoted(m_temp) + ": already installed");
  if (::rename(m_temp.c_str(), m_dest.c_str()) != 0)
    return std::unexpected("rename " + quoted(m_temp) + " → " + quoted(m_dest) + ": " + system_error(errno));
  m_owned = false;
  return {};
}

std::expected<StagedFile, DownloadError> download_atomic(std::string_view url, const fs::path& dest,
                                                         const DownloadOptions& options) {
  auto fail = [](std::string text) { return std::unexpected(DownloadError{std::move(text), false}); };
  auto client = http::client();
  if (!client) return fail("GET download url: " + client.error());
  auto temp_path = dest;
  // Appends to the whole name: embeddings.bin becomes embeddings.bin.tmp. Replacing the extension
  // would give embeddings.bin and embeddings.json the same temporary file, and sync_tier holds
  // both staged at once.
  temp_path += ".tmp";
  TempFile temp(temp_path, options.max_bytes);
  http::Request request{"GET", std::string(url), std::nullopt, "", std::chrono::milliseconds(0), {}};
  request.stall_limit = options.stall_limit;
  auto outcome = (*client)->stream(request, [&](std::string_view chunk) { return temp.write(chunk); });
  if (outcome.status == 0) return fail("GET download url: " + outcome.error);
  if (outcome.status < 200 || outcome.status > 299)
    return fail("download " + std::string(url) + ": " + http::status_text(outcome.status));
  // Tested before the client's own error, so that a size or write failure is reported with the
  // text write() left in `temp`.
  if (outcome.sink_stopped) return fail(temp.error);
  if (!outcome.error.empty()) return fail("read body: " + outcome.error);
  if (!temp.finish()) return fail(temp.error);
  if (options.checksum) {
    if (auto checked = verify_checksum(temp.path(), *options.checksum); !checked)
      return std::unexpected(DownloadError{checked.error(), true});
  }
  return temp.keep(dest);
}

}  // namespace kb_sync
