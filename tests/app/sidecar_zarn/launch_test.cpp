/*
 * Checks how the launch command for the engine is chosen and what a launched child receives. Each
 * test lays out a temporary app root with FakeApp on top of it, sets the override variables for
 * its scope, and then either inspects the chosen command or starts a real process. The bundle is
 * written under resources, but the staged command is expected to run from its counterpart under
 * data.
 */
#include <fstream>
#include <gtest/gtest.h>

#include "sidecar_test/support.hpp"
#include "sidecar_zarn/supervisor.hpp"

namespace {

namespace fs = std::filesystem;
using shell::testing::FakeApp;

// A non-empty error_prefix marks a row that must fail, and program, args and has_cwd are then not
// checked.
struct CommandCase {
  std::string name;
  std::optional<std::string> copilot_cmd;
  bool bundle_with_bun;
  std::string program;  // "<staged>/bun" for the staged runtime
  std::vector<std::string> args;
  bool has_cwd;
  std::string error_prefix;
};

TEST(ChooseCommand, OverrideStagedBundleAndNoLauncher) {
  std::vector<CommandCase> cases{
      {"override splits on white space", "bun run /tmp/x/server.ts", true, "bun", {"run", "/tmp/x/server.ts"}, false, ""},
      {"override of blanks", "  \t ", true, "", {}, false, "ZARN_COPILOT_CMD is empty"},
      {"staged runtime", std::nullopt, true, "<staged>/bun", {"server.ts"}, true, ""},
      {"bundle without bun", std::nullopt, false, "", {}, false, "no zarn-copilot launcher found. Expected one of:\n  - "},
  };
  for (auto& c : cases) {
    // A new root for each row, so files staged by one row cannot satisfy the next.
    test_support::TempDir root;
    auto bundle = root / "resources/velmora-sidecar";
    fs::create_directories(bundle);
    std::ofstream(bundle / "server.ts") << "//";
    if (c.bundle_with_bun) std::ofstream(bundle / "bun") << "#!/bin/sh\n";
    // Nullopt removes the variable, so a value set in the developer's shell cannot change the
    // staged rows.
    sidecar_test::ScopedEnv cmd("ZARN_COPILOT_CMD", c.copilot_cmd);
    auto got = sidecar_zarn::choose_command(std::make_shared<FakeApp>(root.path()));
    if (!c.error_prefix.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().starts_with(c.error_prefix)) << c.name << ": " << got.error();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    auto staged = root / "data/velmora-sidecar";
    // The staged path depends on the temporary root, so the table holds a placeholder that is
    // resolved here.
    EXPECT_EQ(got->program, c.program == "<staged>/bun" ? (staged / "bun").string() : c.program) << c.name;
    EXPECT_EQ(got->args, c.args) << c.name;
    EXPECT_EQ(got->cwd.has_value(), c.has_cwd) << c.name;
    if (c.has_cwd) {
      EXPECT_EQ(*got->cwd, staged) << c.name;
    }
  }
}

TEST(SpawnOne, LaunchLineNamesTheVariablesButNeverTheirValues) {
  test_support::TempDir root;
  sidecar_test::ScopedEnv cmd("ZARN_COPILOT_CMD", "/bin/sh -c exit");
  sidecar_test::ScopedEnv port("ZARN_BUN_PORT", "1");  // nothing listens: no port to free
  // Declared outside the block so the text survives after standard error is restored and the
  // capture file is removed.
  std::string log;
  {
    sidecar_test::CapturedStderr captured;
    auto child = sidecar_zarn::spawn_one(std::make_shared<FakeApp>(root.path()),
                                         {{"VELMORA_DEVICE_TOKEN", "jwt-secret-value"}, {"ZARN_WS_TOKEN", "ws-secret-value"}});
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->wait());
    log = captured.text();
  }
  EXPECT_NE(log.find(R"([zarn-sidecar] launching: /bin/sh ["-c", "exit"] cwd=none (env keys: ["VELMORA_DEVICE_TOKEN", "ZARN_WS_TOKEN"]))"),
            std::string::npos)
      << log;
  // Both values end in "secret-value", so one search covers the two tokens.
  EXPECT_EQ(log.find("secret-value"), std::string::npos) << log;
}

TEST(SpawnOne, StagedLaunchRunsInTheStagedFolderWithLogDirBesideIt) {
  test_support::TempDir root;
  auto bundle = root / "resources/velmora-sidecar";
  fs::create_directories(bundle);
  std::ofstream(bundle / "server.ts") << "//";
  // The runtime reports its folder and LOG_DIR, then exits.
  std::ofstream(bundle / "bun") << "#!/bin/sh\necho \"$(pwd) $LOG_DIR $1 $ENGINE_ONLY\"\n";
  // A file made by ofstream has no execute permission, which the script needs to be run directly.
  fs::permissions(bundle / "bun", fs::perms::owner_all);
  sidecar_test::ScopedEnv cmd("ZARN_COPILOT_CMD", std::nullopt);
  sidecar_test::ScopedEnv port("ZARN_BUN_PORT", "1");
  auto child = sidecar_zarn::spawn_one(std::make_shared<FakeApp>(root.path()), {{"ENGINE_ONLY", "yes"}});
  ASSERT_TRUE(child) << child.error();
  char buf[1024] = {};
  // Blocks until the script writes its line. Leaving one byte of the zeroed buffer unread keeps it
  // terminated for the string built below.
  auto n = ::read(child->stdout_pipe->get(), buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  // canonical needs an existing path, so it can run only after the launch has staged the folder.
  // It also resolves symbolic links, to match the folder that pwd reports.
  auto staged = fs::canonical(root / "data/velmora-sidecar");
  // The four fields are working folder, LOG_DIR, first argument and ENGINE_ONLY; the final "yes"
  // shows that the caller's entries reach the child.
  EXPECT_EQ(std::string(buf), staged.string() + " " + (root / "data/logs").string() + " server.ts yes\n");
  EXPECT_TRUE(fs::is_directory(root / "data/logs"));
  EXPECT_EQ(child->wait()->code, 0);
}

}  // namespace
