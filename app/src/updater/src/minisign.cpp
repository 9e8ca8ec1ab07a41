/*
 * Decodes minisign's text forms into fixed-size keys and signatures and checks a file against
 * them. The parsers share lines_of and base64_decode and test each decoded length before copying,
 * so a PublicKey or Signature they return is completely filled. verify_file goes from the cheapest
 * test to the dearest on the file: key ids, size, then the signature over the content. The global
 * signature over the trusted comment comes last, and success needs all of them.
 */
#include "updater/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads. It returns 1 when the library was
  // already initialised and -1 on failure, hence the >= 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits at line feeds, dropping a carriage return before each.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. A final line feed adds no empty line:
  // "a\nb\n" gives two lines, as "a\nb" does.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies exactly N bytes without looking at the length of `bytes`, so callers test the decoded
// size first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

// An open file descriptor, closed on every path.
struct FileHandle {
  int fd;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

std::string system_error(const std::filesystem::path& file) {
  return "read " + file.string() + ": " + std::strerror(errno);
}

// Reads from the descriptor's current position to the end, 64 KiB at a time, so memory use does
// not grow with the file. The hash is unkeyed and 64 bytes long, as minisign signs it.
base::Result<std::array<std::uint8_t, 64>> blake2b_of(int fd, const std::filesystem::path& file) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 64);
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error(file));
    if (n == 0) break;
    crypto_generichash_update(&state, buf.data(), static_cast<unsigned long long>(n));
  }
  std::array<std::uint8_t, 64> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

// The legacy form signs the whole file: verified over a read-only mapping, not a heap copy.
base::Result<bool> verify_mapped(int fd, std::size_t size, const Signature& signature, const PublicKey& key,
                                 const std::filesystem::path& file) {
  // mmap refuses a length of zero, so an empty file is checked as an empty message.
  if (size == 0) return crypto_sign_verify_detached(signature.signature.data(), nullptr, 0, key.key.data()) == 0;
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return std::unexpected(system_error(file));
  bool ok = crypto_sign_verify_detached(signature.signature.data(), static_cast<const unsigned char*>(data), size,
                                        key.key.data()) == 0;
  ::munmap(data, size);
  return ok;
}

}  // namespace

base::Result<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not be initialised"));
  // Room for three bytes per four characters and three spare: 152 characters give 117 bytes. The
  // resize below cuts this to the decoded length.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character that is not Base64 and can still
  // report success. The comparison with the end of `text` is what refuses trailing characters such
  // as a line feed.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected(std::string("not Base64"));
  out.resize(length);
  return out;
}

base::Result<PublicKey> parse_public_key(std::string_view key_file) {
  auto lines = lines_of(key_file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected(std::string("not a minisign public key file"));
  auto bytes = base64_decode(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key; the offsets below
  // follow this layout.
  if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed")
    return std::unexpected(std::string("not a minisign Ed25519 public key"));
  PublicKey key;
  copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

base::Result<PublicKey> parse_configured_key(std::string_view base64_key_file) {
  auto file = base64_decode(base64_key_file);
  if (!file) return std::unexpected("the key is not Base64 text");
  return parse_public_key(*file);
}

base::Result<Signature> parse_signature(std::string_view signature_file) {
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("not a minisign signature"));
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return std::unexpected(std::string("not a minisign signature"));
  Signature s;
  auto algorithm = sig->substr(0, 2);
  if (algorithm == "ED") s.algorithm = Signature::Algorithm::prehashed;
  else if (algorithm == "Ed") s.algorithm = Signature::Algorithm::legacy;
  else return std::unexpected(std::string("unsupported signature algorithm"));
  copy_into(s.key_id, std::string_view(*sig).substr(2, 8));
  copy_into(s.signature, std::string_view(*sig).substr(10, 64));
  // Kept without its prefix, because the global signature covers the text behind it.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return std::unexpected(std::string("not a minisign signature"));
  copy_into(s.global_signature, *global);
  return s;
}

std::string key_id_text(const KeyId& id) {
  std::uint64_t number = 0;
  // The first byte is the lowest: an id of 01 02 and six zero bytes becomes 0x201 and prints as
  // "201".
  for (std::size_t i = 0; i < 8; ++i) number |= std::uint64_t{id[i]} << (8 * i);
  char out[17];
  std::snprintf(out, sizeof out, "%" PRIX64, number);
  return out;
}

base::Result<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file,
                               std::uint64_t max_bytes) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not be initialised"));
  // A different key gets its own message here, before the file is opened.
  if (signature.key_id != key.key_id)
    return std::unexpected("signature key id " + key_id_text(signature.key_id) + " is not the updater key id " +
                           key_id_text(key.key_id));
  // The size and the content are both read through this one descriptor, so they concern the same
  // file even if the path is renamed in between.
  FileHandle handle{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (handle.fd < 0 || ::fstat(handle.fd, &st) != 0) return std::unexpected(system_error(file));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(file.string() + " is larger than " + std::to_string(max_bytes) + " bytes");

  bool valid = false;
  if (signature.algorithm == Signature::Algorithm::prehashed) {
    auto hash = blake2b_of(handle.fd, file);
    if (!hash) return std::unexpected(hash.error());
    valid = crypto_sign_verify_detached(signature.signature.data(), hash->data(), hash->size(), key.key.data()) == 0;
  } else {
    auto checked = verify_mapped(handle.fd, static_cast<std::size_t>(st.st_size), signature, key, file);
    if (!checked) return std::unexpected(checked.error());
    valid = *checked;
  }
  if (!valid) return std::unexpected(std::string("signature does not verify against the updater key"));

  // The global signature is made over the 64 raw signature bytes followed by the comment, which
  // ties the comment to this signature.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string("trusted comment signature does not verify against the updater key"));
  return {};
}

}  // namespace updater
