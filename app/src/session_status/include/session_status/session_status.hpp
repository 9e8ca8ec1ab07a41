#pragma once
// The back end's status record for the signed-in account and device, which the page polls. On the
// way through, a valid `data_plane_url` in it is remembered in dataplane.auto.txt in the app's local
// data folder, for the next start to pick up as the data-plane override.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"

namespace session_status {

// The command `get_session_status`: the record as the back end sent it. Errors: "keychain: <cause>",
// "not signed in", the HTTP client's error, "request failed: <cause>", "HTTP <status>: <body>",
// "parse json: <cause>".
base::Result<base::Json> get_session_status(const shell::AppHandlePtr& app);

// Trimmed, trailing "/" removed; nothing unless it then begins with "https://" and holds no
// control character.
std::optional<std::string> normalise_data_plane_url(std::string_view text);

// Stores the record's data-plane address when it carries a valid one that differs from the stored
// one; every outcome is only logged.
void store_data_plane_url(const shell::AppHandlePtr& app, const base::Json& record);

}  // namespace session_status
