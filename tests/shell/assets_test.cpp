/*
 * Tests how the shell serves its embedded front end: a request path is percent-decoded, matched to
 * a key with fallbacks, and the brotli body is unpacked and given a content type. AssetTable
 * builds a small compressed table from plain text for these tests. The serving tests go through
 * the whole path, while the later ones check brotli decoding, percent decoding and content types
 * alone, with the malformed inputs that are hard to reach through a request.
 */
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <random>

namespace {

std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  // Goes in as the room available and comes back as the bytes written, which is what the buffer is
  // cut to afterwards.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A small front end, sorted by key as the generator writes it.
class AssetTable {
 public:
  explicit AssetTable(std::vector<std::pair<std::string, std::string>> files) {
    // Pairs compare by their first member, so this orders the files by key whatever order the
    // caller used.
    std::sort(files.begin(), files.end());
    for (auto& [key, content] : files) {
      m_keys.push_back(key);
      m_bytes.push_back(compress(content));
    }
    // A second loop, after the keys and bytes have reached their final number: adding to those
    // vectors could move their elements while entries already refer to them.
    for (std::size_t i = 0; i < m_keys.size(); ++i) m_assets.push_back({m_keys[i], m_bytes[i]});
  }
  // Use the span only while the table lives.
  std::span<const shell::Asset> span() const { return m_assets; }

 private:
  std::vector<std::string> m_keys;
  std::vector<std::vector<std::uint8_t>> m_bytes;
  std::vector<shell::Asset> m_assets;
};

const AssetTable& front_end() {
  // Static, so the files are compressed once and the span stays usable for the rest of the run.
  // The table includes a nested index page, a key with a blank and one with a UTF-8 letter, each
  // needed by a request below.
  static const AssetTable table({{"/index.html", "<hud>"},
                                 {"/transcript.html", "<transcript>"},
                                 {"/layer-toggle.html", "<pill>"},
                                 {"/styles.css", "body{}"},
                                 {"/main.js", "run()"},
                                 {"/assets/logo.svg", "<svg/>"},
                                 {"/docs/index.html", "<docs>"},
                                 {"/a b.html", "<spaced>"},
                                 {"/caf\xC3\xA9.html", "<cafe>"}});
  return table;
}

TEST(ServeAsset, MapsRequestPathsOntoTheTableWithFallbacks) {
  struct Case { std::string_view request, key, type, body; };
  // The request is tried as a file, then with .html, then as a folder with index.html; what
  // matches nothing gets the main page, even a missing image. A slash at the end is ignored.
  // "/%2Fstyles.css" decodes to two slashes and matches no key, so it does not reach the
  // stylesheet. "/%zz" keeps its malformed escape and falls through as well.
  const Case cases[] = {
      {"/", "/index.html", "text/html", "<hud>"},
      {"", "/index.html", "text/html", "<hud>"},
      {"/index.html", "/index.html", "text/html", "<hud>"},
      {"/transcript", "/transcript.html", "text/html", "<transcript>"},
      {"/transcript/", "/transcript.html", "text/html", "<transcript>"},
      {"/transcript.html", "/transcript.html", "text/html", "<transcript>"},
      {"/layer-toggle", "/layer-toggle.html", "text/html", "<pill>"},
      {"/styles.css", "/styles.css", "text/css", "body{}"},
      {"/main.js", "/main.js", "text/javascript", "run()"},
      {"/assets/logo.svg", "/assets/logo.svg", "image/svg+xml", "<svg/>"},
      {"/docs", "/docs/index.html", "text/html", "<docs>"},
      {"/no-such-page", "/index.html", "text/html", "<hud>"},
      {"/assets/missing.svg", "/index.html", "text/html", "<hud>"},
      {"/a%20b.html", "/a b.html", "text/html", "<spaced>"},
      {"/a%20b", "/a b.html", "text/html", "<spaced>"},
      {"/caf%C3%A9", "/caf\xC3\xA9.html", "text/html", "<cafe>"},
      {"/%2Fstyles.css", "/index.html", "text/html", "<hud>"},
      {"/%zz", "/index.html", "text/html", "<hud>"},
  };
  for (const auto& c : cases) {
    auto served = shell::serve_asset(front_end().span(), c.request);
    ASSERT_TRUE(served) << c.request << ": " << served.error();
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
    EXPECT_EQ(text_of(served->body), c.body) << c.request;
  }
}

TEST(ServeAsset, WithoutAnIndexPageAnUnknownPathIsNotFound) {
  AssetTable table(std::vector<std::pair<std::string, std::string>>{{"/styles.css", "body{}"}});
  EXPECT_TRUE(shell::serve_asset(table.span(), "/styles.css"));
  auto served = shell::serve_asset(table.span(), "/missing");
  ASSERT_FALSE(served);
  // The message names the path without its leading slash.
  EXPECT_EQ(served.error(), "asset not found: missing");
}

TEST(ServeAsset, DecodesLargeFilesAcrossManyOutputSteps) {
  // The fixed seed gives the same text on every run.
  std::mt19937 rng(7);
  std::string big;
  // Random letters carry about 4.7 bits each, so some 176 KB remain after compression. A
  // repetitive text would shrink to almost nothing and test large output but not large input.
  for (int i = 0; i < 300'000; ++i) big += static_cast<char>('a' + rng() % 26);
  AssetTable table(std::vector<std::pair<std::string, std::string>>{{"/index.html", big}});
  auto served = shell::serve_asset(table.span(), "/");
  ASSERT_TRUE(served);
  EXPECT_EQ(text_of(served->body), big);
}

TEST(BrotliDecode, RefusesCorruptAndTruncatedData) {
  auto good = compress(std::string(10'000, 'x') + "tail");
  // Cut in the middle, every byte present is still valid; the decoder must notice that the stream
  // never ends.
  auto truncated = std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2);
  auto corrupt = good;
  // Flipping the first two bytes damages the start of the stream. Which error results depends on
  // how the bits are then read, so only the refusal is checked.
  corrupt[0] ^= 0xff;
  corrupt[1] ^= 0xff;
  // The control: the same data decodes when left alone.
  EXPECT_TRUE(shell::brotli_decode(good));
  auto t = shell::brotli_decode(truncated);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "brotli: truncated data");
  EXPECT_FALSE(shell::brotli_decode(corrupt));
}

TEST(PercentDecode, KeepsMalformedSequencesAndReplacesInvalidUtf8) {
  struct Case { std::string_view in, out; };
  // Escapes that are incomplete or not hexadecimal stay as written. Bytes that are not UTF-8
  // become U+FFFD: a lone lead byte gives one, while %ED%A0%80, an encoded surrogate, gives one
  // for each of its three bytes.
  const Case cases[] = {
      {"plain", "plain"},        {"%41%42", "AB"},     {"%zz", "%zz"},
      {"%4", "%4"},              {"100%", "100%"},     {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},   {"%C3", "\xEF\xBF\xBD"}, {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a%2Fb", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::percent_decode_lossy(c.in), c.out) << c.in;
}

TEST(ContentType, FollowsTheLastExtensionOfTheFileName) {
  struct Case { std::string_view path, type; };
  // The dot in "/v1.2/readme" belongs to a folder, so the file counts as having no extension and
  // is served as HTML. "/x.tar.gz" goes by gz alone, an unknown type, and upper case makes no
  // difference.
  const Case cases[] = {
      {"/index.html", "text/html"},     {"/main.js", "text/javascript"}, {"/styles.css", "text/css"},
      {"/a/logo.svg", "image/svg+xml"}, {"/transcript", "text/html"},   {"/v1.2/readme", "text/html"},
      {"/x.tar.gz", "application/octet-stream"}, {"/MAIN.JS", "text/javascript"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::content_type_for(c.path), c.type) << c.path;
}

}  // namespace
