/*
 * Three command handlers that do no work: each ignores its arguments and answers an error naming
 * its command, so a caller gets an ordinary failed Reply to handle.
 */
#include "dispatcher/unbuilt_commands.hpp"

namespace dispatcher::unbuilt {
namespace {
Reply unavailable(std::string_view command) {
  return std::unexpected(std::string(command) + ": not available in this build");
}
}  // namespace

Reply measure_viewing_distance_cm(const shell::AppHandlePtr&) { return unavailable("measure_viewing_distance_cm"); }
Reply list_capture_windows(const shell::AppHandlePtr&) { return unavailable("list_capture_windows"); }
Reply capture_window_png(const shell::AppHandlePtr&, std::uint32_t) { return unavailable("capture_window_png"); }

}  // namespace dispatcher::unbuilt
