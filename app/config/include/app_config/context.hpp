#pragma once
// The application context generated at build time from app/config/app.json, the update public key
// and the front end in web/ (Brotli-compressed into a table sorted by key). Cheap to call; the
// asset bytes are constants of the program.

#include "shell/context.hpp"

shell::Context generated_app_context();

namespace app_config {
using ::generated_app_context;
}  // namespace app_config
