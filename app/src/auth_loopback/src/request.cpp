/*
 * Turns the raw bytes of one HTTP request into a verdict, and a verdict into the response to send.
 * The request line is split into method and target, the path is matched, and the query is then
 * searched for the code and state. The values are URL-decoded before they are checked, and the
 * state must match the expected one before either is handed over. Nothing here does I/O or keeps
 * state between calls, so the caller does the reading, writing and logging.
 */
#include <openssl/crypto.h>

#include <cctype>

#include "auth_loopback/loopback.hpp"
#include "base/utf8.hpp"

namespace auth_loopback {
namespace {

// The page a person sees in their browser once the app has the callback.
constexpr std::string_view kSignedInPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="color-scheme" content="light dark">
<title>Signed in — Velmora</title>
<style>
  html, body { height: 100%; margin: 0; }
  body { display: flex; align-items: center; justify-content: center;
         font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif;
         background: #f4f7fb; color: #0e1116; }
  .card { max-width: 420px; padding: 40px 32px 32px; background: #fff; border-radius: 14px;
          box-shadow: 0 4px 24px rgba(0,0,0,0.08); text-align: center; }
  .check { font-size: 44px; color: #0b65c2; }
  h1 { font-size: 20px; font-weight: 600; }
  p { font-size: 14px; line-height: 20px; color: #4b5563; }
  .hint { font-size: 12px; color: #8b95a3; margin-top: 20px; }
  @media (prefers-color-scheme: dark) {
    body { background: #0f1216; color: #e5edf7; }
    .card { background: #1a1f27; box-shadow: 0 4px 24px rgba(0,0,0,0.4); }
    .hint { color: #8b95a3; }
  }
</style>
</head>
<body>
<div class="card">
  <div class="check">✓</div>
  <h1>You're signed in</h1>
  <p>Return to Velmora on your desktop.</p>
  <div class="hint">You can close this tab.</div>
</div>
<script>
  window.addEventListener("load", function () {
    setTimeout(function () { try { window.close(); } catch (e) {} }, 3000);
  });
</script>
</body>
</html>
)";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative, so that callers can tell a non-digit from the digit 0.
  return -1;
}

// The cast matters: isspace is undefined for negative values, which bytes above 127 can be where
// char is signed.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Removes the word from the caller's view, so successive calls walk along the line; when no word
// is left the result is empty.
std::string_view next_word(std::string_view& line) {
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  std::size_t end = 0;
  while (end < line.size() && !is_space(line[end])) ++end;
  auto word = line.substr(0, end);
  line.remove_prefix(end);
  return word;
}

}  // namespace

std::string LoopbackError::text() const {
  switch (kind) {
    case Kind::timeout: return "sign-in timed out";
    case Kind::channel_closed: return "sign-in channel closed unexpectedly";
    case Kind::bind: return "loopback bind failed: " + cause;
  }
  return "sign-in channel closed unexpectedly";
}

std::string url_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%41" gives 4 × 16 + 1 = 65, the letter A.
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Skips both digits, so decoded output is not decoded again: "%2541" becomes "%41".
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Converted only once all bytes are joined, since one character may span several escapes, as
  // "%C3%A9" does.
  return base::utf8_lossy(bytes);
}

// The size test also keeps CRYPTO_memcmp, which reads a.size() bytes from both sides, within b.
bool same_secret(std::string_view a, std::string_view b) {
  // The length of a nonce is no secret; its bytes are.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Handled handle_request(std::string_view bytes, std::string_view expected_state) {
  auto text = base::utf8_lossy(bytes);
  // The cut test below measures the original bytes, because replacing invalid ones with U+FFFD can
  // make the text longer than what was read.
  auto line_end = text.find('\n');
  // A request line that did not fit in the buffer was cut: its values must not be handed over.
  bool cut = line_end == std::string::npos && bytes.size() >= kRequestBuffer;
  // Without a newline line_end is npos and the whole text is taken, so a short request with no
  // line ending is still judged.
  std::string_view line = std::string_view(text).substr(0, line_end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto method = next_word(line);
  auto target = next_word(line);

  auto question = target.find('?');
  auto path = target.substr(0, question);
  // The path is compared exactly and undecoded: "/auth-callback/" gets 404.
  if (method != "GET" || path != "/auth-callback") return {Answer::not_found, std::nullopt, false};
  // Tested after the path, so an oversized request for another path still gets 404.
  if (cut) return {Answer::bad_request, std::nullopt, false};

  std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  std::optional<std::string> code, state;
  // A repeated key overwrites the earlier value, so "code=a&code=b" yields "b"; pieces without "="
  // are skipped.
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = piece.substr(0, eq);
    if (key == "code") code = url_decode(piece.substr(eq + 1));
    else if (key == "state") state = url_decode(piece.substr(eq + 1));
  }
  if (!code || !state || code->empty() || state->empty()) return {Answer::bad_request, std::nullopt, false};
  // Only this return sets wrong_state, which lets the server log a foreign state apart from an
  // incomplete callback.
  if (!same_secret(*state, expected_state)) return {Answer::bad_request, std::nullopt, true};
  return {Answer::signed_in, CallbackParams{std::move(*code), std::move(*state)}, false};
}

std::string answer_bytes(Answer answer) {
  switch (answer) {
    case Answer::not_found: return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case Answer::bad_request: return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case Answer::signed_in:
      // The length is in bytes, as HTTP requires, so the page's non-ASCII characters count more
      // than once.
      return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
             std::to_string(kSignedInPage.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
             std::string(kSignedInPage);
  }
  // Reached only by a value outside the enumerators.
  return {};
}

}  // namespace auth_loopback
