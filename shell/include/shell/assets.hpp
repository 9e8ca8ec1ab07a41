#pragma once
// The embedded front end as the asset scheme serves it: a request path is percent-decoded, mapped
// onto the table with the fallbacks below, and the stored Brotli bytes are decoded per request.
//   "" and "/"        -> /index.html
//   "/transcript"     -> /transcript.html   (path + ".html", then path + "/index.html")
//   anything unknown  -> /index.html
// Pure functions of the table; no caching, no GTK.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/context.hpp"

namespace shell {

struct ServedAsset {
  std::string key;           // the table key that answered, e.g. "/index.html"
  std::string content_type;  // "text/html", "text/javascript", ...
  std::vector<std::uint8_t> body;
};

// The table must be sorted by key (the generator writes it so); lookup is a binary search.
const Asset* find_asset(std::span<const Asset> table, std::string_view key);

// Decodes %XX sequences; a malformed sequence stays as it is and bytes that are not UTF-8 become
// U+FFFD, so a request is never refused for its spelling.
std::string percent_decode_lossy(std::string_view text);

// Content type by the extension after the last "." of the file name; no extension is HTML.
std::string content_type_for(std::string_view path);

Result<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> compressed);

// Error "asset not found: <path>" only when even /index.html is missing.
Result<ServedAsset> serve_asset(std::span<const Asset> table, std::string_view request_path);

}  // namespace shell
