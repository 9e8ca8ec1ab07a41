#include "report_files/report_files.hpp"

#include "private_files/private_files.hpp"

#ifndef SONAVOX_PROJECT_DIR
#define SONAVOX_PROJECT_DIR ""
#endif

namespace report_files {

// Reports carry transcripts and answers: the folder is the user's alone.
FileResult<std::filesystem::path> resolve_reports_dir(const shell::AppHandlePtr& app) {
  if (auto dir = app ? app->app_log_dir() : std::unexpected(std::string("no app"))) {
    if (auto made = private_files::make_private_dir(*dir); !made)
      return std::unexpected("create app_log_dir: " + made.error());
    return *dir;
  }
  std::filesystem::path project(SONAVOX_PROJECT_DIR);
  if (project.empty() || !project.has_parent_path() || project.parent_path() == project)
    return std::unexpected(std::string("cannot resolve project root"));
  auto dir = project.parent_path() / "logs";
  if (auto made = private_files::make_private_dir(dir); !made)
    return std::unexpected("create dev logs dir: " + made.error());
  return dir;
}

}  // namespace report_files
