#pragma once
// Camera and capture commands whose modules are not in this build yet. Each answers
// "<command>: not available in this build" once its arguments have been decoded; a module that
// lands replaces its entry here with a call into that module.

#include <cstdint>
#include <expected>
#include <string>

#include "shell/app.hpp"

namespace dispatcher::unbuilt {

using Reply = std::expected<base::Json, std::string>;

Reply measure_viewing_distance_cm(const shell::AppHandlePtr& app);
Reply list_capture_windows(const shell::AppHandlePtr& app);
Reply capture_window_png(const shell::AppHandlePtr& app, std::uint32_t window_id);

}  // namespace dispatcher::unbuilt
