/*
 * Makes the secrets of one browser sign-in and the login address that carries them. Random bytes
 * become base64url text for the verifier and the state, and the challenge is the SHA-256 of the
 * verifier. Only the challenge and the state go into the address; the verifier stays with the
 * caller until the code is exchanged. The choice between a loopback and a scheme redirect is also
 * read here, from the environment.
 */
#include "auth/pkce.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "http/url.hpp"

namespace auth {
namespace {

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    // A guessable verifier or state would let another party finish this sign-in; there is no safe
    // fallback.
    std::fputs("[auth] no cryptographic random source\n", stderr);
    std::abort();
  }
  return bytes;
}

// An unset variable matches no word. The comparison is case-sensitive, so "TRUE" is not "true".
bool is_one_of(const char* value, std::initializer_list<std::string_view> words) {
  if (!value) return false;
  for (auto word : words)
    if (word == value) return true;
  return false;
}

}  // namespace

std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length without padding: 32 bytes give (128 + 2) / 3 = 43 characters and 16 bytes
  // give 22.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  // A single leftover byte needs two characters and two bytes need three. The missing low bits are
  // zero and no "=" is added: the byte 0xFF gives "_w".
  if (bytes.size() - i == 1) {
    unsigned v = at(i) << 16;
    for (int shift : {18, 12}) out += alphabet[(v >> shift) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    for (int shift : {18, 12, 6}) out += alphabet[(v >> shift) & 63];
  }
  return out;
}

std::string generate_code_verifier() { return base64url(random_bytes(32)); }
std::string generate_state_nonce() { return base64url(random_bytes(16)); }

std::string code_challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The hash runs over the verifier's text, the same 43 characters that are sent later, and not
  // over the 32 random bytes behind it.
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The first variable decides when it holds a known word. Unset or unknown, it leaves the choice to
// the second, which can only turn loopback off, so loopback is on by default.
bool loopback_enabled(const EnvLookup& env) {
  const char* svc = env("SVC_USE_LOOPBACK");
  if (is_one_of(svc, {"1", "true", "yes"})) return true;
  if (is_one_of(svc, {"0", "false", "no"})) return false;
  return !is_one_of(env("HUD_USE_LOOPBACK"), {"0", "no", "false"});
}

bool loopback_enabled() {
  return loopback_enabled([](const char* name) { return std::getenv(name); });
}

std::expected<std::string, std::string> build_login_url(std::string_view app_base, std::string_view redirect,
                                                        std::string_view state, std::string_view challenge) {
  auto url = http::with_query_pairs(std::string(app_base) + "/login", {{"redirect", std::string(redirect)},
                                                                       {"state", std::string(state)},
                                                                       {"code_challenge", std::string(challenge)},
                                                                       {"code_challenge_method", "S256"}});
  if (!url) return std::unexpected("bad app url: " + url.error());
  return url;
}

}  // namespace auth
