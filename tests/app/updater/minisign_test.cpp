/*
 * Checks the updater's minisign parsing and verification against keys and signatures that the real
 * minisign program makes during the test. A KeyPair supplies genuine files, with_line and base64
 * alter one part at a time, and tables pair each input with the exact error expected. The error
 * texts matter because they show which check refused the input, not just that something did.
 */
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include "update_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using update_test::KeyPair;
// At 1,048,576 bytes this is well above the 100,007-byte archive, so the size limit plays no part
// in the table of cases.
constexpr std::uint64_t kMax = 1 << 20;

// Replaces line `index` (0-based) of a signature file.
std::string with_line(const std::string& sig, std::size_t index, const std::string& line) {
  // A signature file has four lines: untrusted comment, signature, trusted comment, and the
  // signature over the trusted comment. An index past the end makes at() throw instead of quietly
  // changing nothing.
  auto lines = test_support::lines_of(sig);
  lines.at(index) = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

TEST(Minisign, KeysAndSignaturesMadeByMinisignVerify) {
  KeyPair ours, theirs;
  test_support::TempDir dir;
  auto archive = dir / "update.tar.gz";
  test_support::write_file(archive, std::string(100'000, 'a') + "payload");
  auto key = updater::parse_configured_key(ours.config_key());
  ASSERT_TRUE(key) << key.error();
  EXPECT_NE(test_support::read_file(ours.pub()).find(updater::key_id_text(key->key_id)), std::string::npos)
      << "the key id reads as minisign prints it";

  auto verify = [&](const std::string& signature_file, const fs::path& file) -> base::Result<void> {
    auto sig = updater::parse_signature(signature_file);
    // The prefix separates a refusal while parsing from one by verify_file, which returns its text
    // unchanged.
    if (!sig) return std::unexpected("parse: " + sig.error());
    return updater::verify_file(*key, *sig, file, kMax);
  };
  auto prehashed = ours.sign(archive);
  auto legacy = ours.sign(archive, true);
  ASSERT_EQ(updater::parse_signature(prehashed)->algorithm, updater::Signature::Algorithm::prehashed);
  ASSERT_EQ(updater::parse_signature(legacy)->algorithm, updater::Signature::Algorithm::legacy);

  auto tampered = dir / "tampered.tar.gz";
  auto bytes = test_support::read_file(archive);
  // Flipping the lowest bit turns one 'a' into '`' and keeps the size, so only the content can
  // give the change away.
  bytes[5000] ^= 1;
  test_support::write_file(tampered, bytes);
  auto foreign = theirs.sign(archive);
  // Their signature under our key id: only the signature itself can tell.
  auto ours_id = *updater::base64_decode(test_support::lines_of(prehashed)[1]);
  auto foreign_raw = *updater::base64_decode(test_support::lines_of(foreign)[1]);
  // In the decoded line, bytes 0-1 name the algorithm, bytes 2-9 hold the key id and the rest is
  // the signature.
  foreign_raw.replace(2, 8, ours_id.substr(2, 8));
  auto relabelled = with_line(foreign, 1, update_test::base64(foreign_raw));
  auto their_id = updater::key_id_text(updater::parse_signature(foreign)->key_id);

  struct Case {
    const char* name;
    std::string signature;
    fs::path file;
    std::string error;
  };
  // An empty error means the file must verify. In the row that switches the algorithm, the first
  // two Base64 characters go from "RU" to "RW", which turns the bytes "ED" (prehashed) into "Ed"
  // (legacy). The signature bytes stay as they were, but are then checked against the file itself
  // instead of its hash.
  const Case cases[] = {
      {"prehashed", prehashed, archive, ""},
      {"legacy", legacy, archive, ""},
      {"prehashed, tampered file", prehashed, tampered, "signature does not verify against the updater key"},
      {"legacy, tampered file", legacy, tampered, "signature does not verify against the updater key"},
      {"another key", foreign, archive,
       "signature key id " + their_id + " is not the updater key id " + updater::key_id_text(key->key_id)},
      {"another key under our key id", relabelled, archive, "signature does not verify against the updater key"},
      {"trusted comment changed", with_line(prehashed, 2, "trusted comment: version 9.9.9"), archive,
       "trusted comment signature does not verify against the updater key"},
      {"legacy, trusted comment changed", with_line(legacy, 2, "trusted comment: x"), archive,
       "trusted comment signature does not verify against the updater key"},
      {"algorithm switched to legacy", with_line(prehashed, 1, "RW" + test_support::lines_of(prehashed)[1].substr(2)),
       archive, "signature does not verify against the updater key"},
      {"not a signature", "hello\n", archive, "parse: not a minisign signature"},
      {"file gone", prehashed, dir / "gone", "read " + (dir / "gone").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = verify(c.signature, c.file);
    if (c.error.empty()) EXPECT_TRUE(r) << c.name << ": " << r.error();
    else EXPECT_EQ(r ? std::string("verified") : r.error(), c.error) << c.name;
  }

  // Key, signature and file are the ones that verify above; only the limit is now below the file's
  // 100,007 bytes.
  auto too_big = updater::verify_file(*key, *updater::parse_signature(prehashed), archive, 1000);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), archive.string() + " is larger than 1000 bytes");
}

TEST(Minisign, KeyIdReadsAsMinisignPrintsIt) {
  // The id is printed from its last byte to its first, as one hexadecimal number without leading
  // zeros: a last byte of 0x81 gives "817E...", while 0x01 gives "17E...", one digit shorter.
  EXPECT_EQ(updater::key_id_text({0x37, 0x93, 0x63, 0xB6, 0xDF, 0x60, 0x7E, 0x81}), "817E60DFB6639337");
  EXPECT_EQ(updater::key_id_text({0x37, 0x93, 0x63, 0xB6, 0xDF, 0x60, 0x7E, 0x01}), "17E60DFB6639337");
}

TEST(Minisign, PublicKeyForms) {
  KeyPair pair;
  auto file = test_support::read_file(pair.pub());
  EXPECT_TRUE(updater::parse_public_key(file));
  struct Case {
    std::string config;
    std::string error;
  };
  // The configured form is Base64 of the whole key file, so there are two layers to get wrong.
  // "AAAA" is valid Base64 but decodes to just three bytes, too short for a key.
  const Case cases[] = {
      {"not base64 ***", "the key is not Base64 text"},
      {update_test::base64("hello"), "not a minisign public key file"},
      {update_test::base64("untrusted comment: k\nAAAA\n"), "not a minisign Ed25519 public key"},
      // The key line alone, as `minisign -P` takes it, is not the configured form.
      {test_support::lines_of(file)[1], "not a minisign public key file"},
  };
  for (const auto& c : cases) {
    auto r = updater::parse_configured_key(c.config);
    ASSERT_FALSE(r) << c.config;
    EXPECT_EQ(r.error(), c.error) << c.config;
  }
}

}  // namespace
