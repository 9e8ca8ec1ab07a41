#pragma once
// The serialized form of an absolute URL, as opened URLs and second-launch arguments are logged
// and handed on.

#include <optional>
#include <string>
#include <string_view>

namespace sonavox_lib {

// Parses an absolute URL and returns its serialized form (scheme lower-cased; for http, https, ws,
// wss and ftp the host lower-cased and an empty path written as "/"); nullopt when it is not one.
std::optional<std::string> serialize_absolute_url(std::string_view text);

}  // namespace sonavox_lib
