#pragma once
// Minisign (Ed25519) signatures, checked with libsodium. A public key is the two-line key file
// ("untrusted comment: ..." then base64 of "Ed" + 8-byte key id + 32-byte key); the app
// configuration stores that file base64-encoded once more (152 characters). A signature file has
// four lines: an untrusted comment, base64 of the algorithm ("ED": the BLAKE2b-512 hash of the
// file is signed; "Ed": the legacy form that signs the file itself) + key id + 64-byte signature,
// "trusted comment: " + text, and base64 of the global signature over signature ‖ text.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  enum class Algorithm { legacy, prehashed };
  Algorithm algorithm = Algorithm::prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 with padding; nothing else is accepted.
base::Result<std::string> base64_decode(std::string_view text);

// The key file's text, or the configuration's base64 of it.
base::Result<PublicKey> parse_public_key(std::string_view key_file);
base::Result<PublicKey> parse_configured_key(std::string_view base64_key_file);

base::Result<Signature> parse_signature(std::string_view signature_file);

// The key id as minisign prints it: the little-endian number in upper-case hex, without leading
// zeros.
std::string key_id_text(const KeyId& id);

// Checks that `file` carries `signature` by `key`: the key ids match, the signature verifies over
// the file (or its BLAKE2b-512 hash) and the global signature verifies over the trusted comment.
// Files above `max_bytes` are refused unread.
base::Result<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file,
                               std::uint64_t max_bytes);

}  // namespace updater
