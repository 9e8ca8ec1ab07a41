#include "dispatcher/unbuilt_commands.hpp"

namespace dispatcher::unbuilt {
namespace {
Reply unavailable(std::string_view command) {
  return std::unexpected(std::string(command) + ": not available in this build");
}
}  // namespace

Reply measure_viewing_distance_cm(const shell::AppHandlePtr&) { return unavailable("measure_viewing_distance_cm"); }
Reply set_capturable(const shell::AppHandlePtr&, const std::string&, bool) { return unavailable("set_capturable"); }
Reply set_transcript_window(const shell::AppHandlePtr&, bool) { return unavailable("set_transcript_window"); }
Reply set_click_through(const shell::AppHandlePtr&, bool) { return unavailable("set_click_through"); }
Reply disable_click_through(const shell::AppHandlePtr&) { return unavailable("disable_click_through"); }
Reply cursor_position(const shell::AppHandlePtr&) { return unavailable("cursor_position"); }
Reply align_hud_to_eyeline(const shell::AppHandlePtr&) { return unavailable("align_hud_to_eyeline"); }
Reply toggle_dock_icon(const shell::AppHandlePtr&, bool) { return unavailable("toggle_dock_icon"); }
Reply hide_all_windows(const shell::AppHandlePtr&) { return unavailable("hide_all_windows"); }
Reply list_capture_windows(const shell::AppHandlePtr&) { return unavailable("list_capture_windows"); }
Reply capture_window_png(const shell::AppHandlePtr&, std::uint32_t) { return unavailable("capture_window_png"); }

}  // namespace dispatcher::unbuilt
