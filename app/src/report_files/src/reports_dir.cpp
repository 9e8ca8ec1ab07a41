/*
 * Chooses the reports folder and creates it, preferring the app's log folder over one derived from
 * the project path.
 */
#include "report_files/report_files.hpp"

#include <system_error>

#ifndef SONAVOX_PROJECT_DIR
#define SONAVOX_PROJECT_DIR ""
#endif

namespace report_files {

FileResult<std::filesystem::path> resolve_reports_dir(const shell::AppHandlePtr& app) {
  std::error_code ec;
  // A null app becomes an error value and so takes the fallback below. A log folder that is named
  // but cannot be created is an error, with no fallback.
  if (auto dir = app ? app->app_log_dir() : std::unexpected(std::string("no app"))) {
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected("create app_log_dir: " + ec.message());
    return *dir;
  }
  std::filesystem::path project(SONAVOX_PROJECT_DIR);
  // Rejects "/", which is its own parent, and a bare name, which has none. "/src/app" passes and
  // gives "/src/logs".
  if (project.empty() || !project.has_parent_path() || project.parent_path() == project)
    return std::unexpected(std::string("cannot resolve project root"));
  auto dir = project.parent_path() / "logs";
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("create dev logs dir: " + ec.message());
  return dir;
}

}  // namespace report_files
