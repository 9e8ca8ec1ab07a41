#include <charconv>
#include <cstdlib>
#include <mutex>

#include <openssl/rand.h>

#include "services/sidecar.hpp"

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

}  // namespace zarn_ws_token

namespace zarn {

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

std::string get_zarn_ws_url() {
  std::string base;
  if (const char* display = std::getenv("ZARN_WS_URL_DISPLAY"))
    base = display;
  else
    base = "ws://localhost:" + std::to_string(bun_port()) + "/ws?role=display";
  base += base.find('?') == std::string::npos ? '?' : '&';
  return base + "token=" + zarn_ws_token::token();
}

}  // namespace zarn
