// Sonavox as an installed copy for the end-to-end update test: the real app, whose update endpoint,
// update key and version come from update-test.json beside the program (the test makes its key
// pair and its loopback server at run time, and the update it serves carries a new version of this
// file). Without the file it is the app as built.
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "sonavox_lib/run.hpp"

namespace {

void use_test_updater(shell::Context& context) {
  std::error_code ec;
  auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  std::ifstream in(folder / "update-test.json");
  if (ec || !in) return;
  auto settings = nlohmann::json::parse(in, nullptr, false);
  if (!settings.is_object()) return;
  context.updater.endpoints = {settings.value("endpoint", std::string())};
  context.updater.pubkey = settings.value("pubkey", std::string());
  context.identity.version = settings.value("version", context.identity.version);
}

}  // namespace

int main() { sonavox_lib::end_process(sonavox_lib::run_with_context(use_test_updater)); }
