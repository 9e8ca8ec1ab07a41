/*
 * A request path is turned into a table key, the key finds its entry by binary search, and the
 * entry's Brotli bytes are decoded into a new buffer. serve_asset drives these steps and takes the
 * content type from the key that matched, not from the request. Decoding failures and a missing
 * page come back as error text in the Result.
 */
#include "shell/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

#include "base/url.hpp"
#include "base/utf8.hpp"

namespace shell {

const Asset* find_asset(std::span<const Asset> table, std::string_view key) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const Asset& a, std::string_view k) { return a.key < k; });
  // lower_bound gives the first key not less than the wanted one, so a missing "/b" can land on
  // "/c"; the equality test turns that into nullptr. The pointer refers into the table's storage
  // and is valid only as long as that is.
  return it != table.end() && it->key == key ? &*it : nullptr;
}

std::string percent_decode_lossy(std::string_view text) { return base::utf8_lossy(base::percent_decode(text)); }

std::string content_type_for(std::string_view path) {
  // Cutting to the file name first keeps a dot in a folder from counting: "/v1.2/page" has no
  // extension.
  auto name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},       {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},           {"svg", "image/svg+xml"},
      {"png", "image/png"},        {"json", "application/json"},  {"ico", "image/vnd.microsoft.icon"},
      {"woff2", "font/woff2"},     {"txt", "text/plain"},
  };
  for (auto [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

Result<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected(std::string("brotli: out of memory"));
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[4096];
  std::size_t avail_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  while (true) {
    std::size_t avail_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    // The decoder advances next_in and avail_in itself, so each pass goes on where the last one
    // stopped. 10,000 decoded bytes take at least three passes through the 4096-byte chunk.
    auto rc = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), chunk, next_out);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was offered on the first pass, so a wish for more means the stream ended
    // early; empty input ends here too.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::unexpected(std::string("brotli: truncated data"));
    return std::unexpected(std::string("brotli: ") +
                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

Result<ServedAsset> serve_asset(std::span<const Asset> table, std::string_view request_path) {
  // One trailing slash goes before the lookup: "/docs/" becomes "docs" and tries "/docs",
  // "/docs.html", then "/docs/index.html".
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  auto path = percent_decode_lossy(request_path);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  const Asset* found = nullptr;
  for (auto candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")})
    if ((found = find_asset(table, candidate))) break;
  if (!found) return std::unexpected("asset not found: " + path);

  auto body = brotli_decode(found->brotli);
  if (!body) return std::unexpected(std::string(found->key) + ": " + body.error());
  // The type follows the file that answers, so a fallback page is never labelled as a script.
  return ServedAsset{std::string(found->key), content_type_for(found->key), std::move(*body)};
}

}  // namespace shell
