#include "zarn_ws_token/zarn_ws_token.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <openssl/rand.h>

namespace zarn_ws_token {
namespace {

std::string random_hex_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without a strong random source the engine could be reached by anyone who guesses the token;
    // there is no safe fallback.
    std::fputs("[zarn-sidecar] no cryptographic random source for the engine token\n", stderr);
    std::abort();
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (unsigned char b : bytes) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0xf]);
  }
  return hex;
}

}  // namespace

const std::string& token() {
  static const std::string value = [] {
    const char* given = std::getenv("ZARN_WS_TOKEN");
    std::string t = given && *given ? given : random_hex_token();
    // Children inherit it: the engine and the daemon must carry the same value as the display URL.
    ::setenv("ZARN_WS_TOKEN", t.c_str(), 1);
    return t;
  }();
  return value;
}

std::uint16_t bun_port() {
  const char* raw = std::getenv("ZARN_BUN_PORT");
  if (!raw) return 3737;
  std::string_view text(raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return 3737;
  return port;
}

}  // namespace zarn_ws_token
