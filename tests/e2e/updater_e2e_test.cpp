// The real app as an installed copy (a *.app folder) against a loopback update server, with a key
// pair made by minisign for the test: it downloads, verifies and installs the newer version, stops
// its audio daemon through the normal exit path, and restarts as the new version, whose own update
// check and boot trace show it running.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "app_under_test.hpp"
#include "process/child.hpp"
#include "sidecar_test/support.hpp"
#include "update_fixtures.hpp"
#include "updater/manifest.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sidecar_test::wait_until;

std::vector<std::string> lines_with(const fs::path& file, const std::string& needle) {
  std::vector<std::string> out;
  for (auto& line : test_support::lines_of(test_support::read_file(file)))
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

std::string settings(const update_test::UpdateServer& server, const update_test::KeyPair& key,
                     const std::string& version) {
  return nlohmann::json{{"endpoint", server.origin() + "/updates/{{target}}/{{arch}}/{{current_version}}"},
                        {"pubkey", key.config_key()},
                        {"version", version}}
      .dump();
}

TEST(UpdaterE2e, AnInstalledCopyUpdatesItselfAndComesBackAsTheNewVersion) {
  auto program = sidecar_test::build_dir() / "tools/updatable-app/sonavox-updatable";
  if (!fs::exists(program) || !std::getenv("DISPLAY")) GTEST_SKIP() << "needs the program and a display";
  e2e::AppUnderTest under_test({{"SVC_UPDATER_ENABLED", "1"}}, {}, e2e::AppUnderTest::Launch::later);
  ASSERT_EQ(under_test.error(), "");
  const fs::path root = under_test.root();

  update_test::KeyPair key;
  update_test::UpdateServer server;
  auto bundle = root / "Velmora.app";
  fs::create_directories(bundle);
  fs::copy_file(program, bundle / "Sonavox");
  test_support::write_file(bundle / "update-test.json", settings(server, key, "0.1.0"));

  // The new version: the same program, with the version its settings file gives it.
  auto archive = root / "update.tar.gz";
  update_test::write_tar(archive, {update_test::tar_file("./Sonavox", test_support::read_file(program), 0755),
                                   update_test::tar_file("./update-test.json", settings(server, key, "0.2.0"))});
  nlohmann::json manifest{{"version", "0.2.0"},
                          {"url", server.origin() + "/dl/update.tar.gz"},
                          {"signature", update_test::base64(key.sign(archive))}};
  const std::string check_0_1 = "/updates/linux/" + std::string(updater::build_arch()) + "/0.1.0";
  const std::string check_0_2 = "/updates/linux/" + std::string(updater::build_arch()) + "/0.2.0";
  auto gate = std::make_shared<std::atomic<bool>>(false);
  server.answer(check_0_1, {200, manifest.dump(), ""});
  server.answer("/dl/update.tar.gz", {200, test_support::read_file(archive), "", gate});
  server.answer(check_0_2, {204, "", ""});

  auto listing = [&] {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before_update = listing();
  ASSERT_TRUE(under_test.start(bundle / "Sonavox")) << under_test.error();
  auto& app = under_test.child();

  // The download is held until the old version's daemon runs, so the restart has a child to stop.
  std::vector<int> old_daemon;
  ASSERT_TRUE(wait_until([&] { return !(old_daemon = e2e::children_named(app.pid(), "sonavoxd")).empty(); }, 60s));
  *gate = true;
  auto checked = [&](const std::string& path) {
    auto asked = server.requests();
    return std::find(asked.begin(), asked.end(), path) != asked.end();
  };
  ASSERT_TRUE(wait_until([&] { return checked(check_0_2); }, 120s)) << "the new version never checked for updates";
  std::vector<int> new_daemon;
  ASSERT_TRUE(wait_until([&] { return !(new_daemon = e2e::children_named(app.pid(), "sonavoxd")).empty(); }, 60s));

  // The new version replaced the old in the same place; the old daemon was stopped, not left behind.
  EXPECT_EQ(nlohmann::json::parse(test_support::read_file(bundle / "update-test.json"))["version"], "0.2.0");
  EXPECT_FALSE(app.has_exited().value_or(true)) << "restarted in place, same process";
  EXPECT_EQ(new_daemon.size(), 1u);
  EXPECT_FALSE(sidecar_test::process_alive(old_daemon.front()));
  EXPECT_NE(new_daemon.front(), old_daemon.front());
  EXPECT_EQ(listing(), before_update) << "the update left something beside the installed copy";

  auto logs = root / "home/.local/share/com.sonavox.app/logs";
  EXPECT_TRUE(wait_until([&] { return lines_with(logs / "hud.log", "[updater] up to date").size() == 1; }, 30s));
  EXPECT_EQ(lines_with(logs / "hud.log", "[updater] "),
            (std::vector<std::string>{"[updater] 0.2.0 available — downloading",
                                      "[updater] installed 0.2.0 — relaunching", "[updater] up to date"}));
  // Two runs in the boot trace: the first and the new version's, each through its whole setup.
  EXPECT_TRUE(wait_until([&] { return lines_with(logs / "boot-trace.log", "RETURNED").size() == 2; }, 30s));
  EXPECT_EQ(lines_with(logs / "boot-trace.log", "  process" + std::string(8, ' ') + "start").size(), 2u);
  EXPECT_EQ(server.requests(), (std::vector<std::string>{check_0_1, "/dl/update.tar.gz", check_0_2}));
  // The installed copy also keeps the sonavox: handler pointing at itself.
  EXPECT_TRUE(wait_until(
      [&] {
        return test_support::read_file(root / "home/.local/share/applications/com.sonavox.app.desktop")
                   .find("Exec=" + (bundle / "Sonavox").string() + " %u") != std::string::npos;
      },
      30s));

  auto status = under_test.stop();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

}  // namespace
