/*
 * Checks how desktop entries that claim the sonavox URL scheme are read, written, located and
 * judged for removal. Entry text becomes a Claim, the entry's path plus the program its Exec line
 * names, and exec_argument and render_entry go the opposite way, so several tests feed the output
 * of one direction into the other. The state that program_state reports for a path is what decide
 * weighs, together with the claim and the running program's path. The tests share no state, and
 * the two that create files do so in a temporary directory of their own.
 */
#include "boot_maintenance/claims.hpp"

#include <gtest/gtest.h>

#include "boot_maintenance/boot_maintenance.hpp"
#include "test_support/child.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using boot_maintenance::Claim;
using boot_maintenance::Decision;
using boot_maintenance::ProgramState;

// The MimeType and Exec keys count only inside the [Desktop Entry] group, and their order there
// does not matter. A claim whose Exec is absent or unreadable is still a claim, just one without a
// program, which is a different result from no claim at all.
TEST(ParseClaim, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> program;  // "-" for a claim without a program
    bool claims;
  };
  const Case cases[] = {
      {"ours",
       "[Desktop Entry]\nType=Application\nExec=\"/opt/V.app/Sonavox\" %u\nMimeType=x-scheme-handler/sonavox;\n",
       "/opt/V.app/Sonavox", true},
      {"among other types, any case, blanks around =",
       "[Desktop Entry]\nMimeType = text/plain;X-Scheme-Handler/Sonavox;x-scheme-handler/https\r\nExec=/usr/bin/b %U\r\n",
       "/usr/bin/b", true},
      {"scheme without its handler prefix", "[Desktop Entry]\nExec=/x\nMimeType=sonavox;\n", std::nullopt, false},
      {"a longer scheme", "[Desktop Entry]\nExec=/x\nMimeType=x-scheme-handler/sonavoxx;\n", std::nullopt, false},
      {"claim in another group", "[Desktop Entry]\nExec=/x\n[Desktop Action new]\nMimeType=x-scheme-handler/sonavox;\n",
       std::nullopt, false},
      {"Exec of another group ignored",
       "[Desktop Entry]\nMimeType=x-scheme-handler/sonavox\nExec=/a %u\n[Desktop Action x]\nExec=/b\n", "/a", true},
      {"hidden entry (deleted)", "[Desktop Entry]\nExec=/x\nMimeType=x-scheme-handler/sonavox;\nHidden=true\n",
       std::nullopt, false},
      {"commented claim", "[Desktop Entry]\nExec=/x\n# MimeType=x-scheme-handler/sonavox;\n", std::nullopt, false},
      {"no Exec", "[Desktop Entry]\nMimeType=x-scheme-handler/sonavox;\n", "-", true},
      {"unterminated quote", "[Desktop Entry]\nMimeType=x-scheme-handler/sonavox;\nExec=\"/a b %u\n", "-", true},
      {"no group at all", "MimeType=x-scheme-handler/sonavox;\nExec=/x\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto claim = boot_maintenance::parse_claim("/apps/e.desktop", c.text);
    // This has to stop the test on a mismatch: a row that expects no claim has no program text, so
    // going on with an unexpected claim would dereference an empty optional below.
    ASSERT_EQ(claim.has_value(), c.claims) << c.name;
    if (!claim) continue;
    EXPECT_EQ(claim->entry, fs::path("/apps/e.desktop")) << c.name;
    if (*c.program == "-") EXPECT_FALSE(claim->program) << c.name;
    else EXPECT_EQ(claim->program, fs::path(*c.program)) << c.name;
  }
}

// Two layers are undone in turn, first the string escapes of the entry file, then the quoting
// inside the argument. Four backslashes between quotes therefore become two after the first layer
// and one after the second. An empty result, quoted or not, counts as no program.
TEST(ExecProgram, QuotingAndEscapes) {
  struct Case {
    std::string exec;
    std::optional<std::string> program;
  };
  const Case cases[] = {
      {"/usr/bin/app %u", "/usr/bin/app"},
      {"  app", "app"},
      {R"("/opt/My Apps/Sonavox" %u)", "/opt/My Apps/Sonavox"},
      // The string escape turns \\ into \, then the quoting rule reads \$ as $.
      {R"("/opt/a\\$b/Sonavox" %u)", "/opt/a$b/Sonavox"},
      {R"("/opt/a\\\\b" %u)", R"(/opt/a\b)"},
      {R"("/opt/q\\"x" %u)", R"(/opt/q"x)"},
      {R"(/opt/a\sb %u)", "/opt/a"},      // \s is a blank, and an unquoted blank ends the argument
      {R"("/opt/a\\zb")", std::nullopt},  // \z is no escape inside quotes
      {R"("/opt/open)", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"("" %u)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(boot_maintenance::exec_program(c.exec), c.program) << c.exec;
}

TEST(ExecArgument, QuotesOnlyWhatNeedsQuotes) {
  EXPECT_EQ(boot_maintenance::exec_argument("/opt/V.app/Sonavox"), "/opt/V.app/Sonavox");
  // A percent sign introduces a field code such as %u, so a literal one is doubled. That alone
  // does not call for quotes.
  EXPECT_EQ(boot_maintenance::exec_argument("/opt/100%/Sonavox"), "/opt/100%%/Sonavox");
  EXPECT_EQ(boot_maintenance::exec_argument("/opt/My V.app/Sonavox"), "\"/opt/My V.app/Sonavox\"");
  // The C++ literal holds two backslashes before the dollar sign. Quoting puts one in front of $,
  // and the string escape of the entry file then doubles it.
  EXPECT_EQ(boot_maintenance::exec_argument("/opt/$x/Sonavox"), "\"/opt/\\\\$x/Sonavox\"");
}

TEST(ExecArgument, EveryPathComesBackUnchanged) {
  for (std::string path : {"/opt/V.app/Sonavox", "/opt/my apps $x/`q`/\"d\"/Sonavox", "/opt/back\\slash/Sonavox",
                           "/opt/tab\there/new\nline/Sonavox", "/opt/pct%u/Sonavox", "/opt/pct %%/Sonavox"}) {
    // The added field code makes the value look like a real Exec line. A path that itself contains
    // %u must come back whole, while the real %u after the blank must not end up in the program.
    auto exec = boot_maintenance::exec_argument(path) + " %u";
    // An entry is read line by line, so a raw line feed in the path would cut the Exec value short
    // and let the rest pass for another line.
    EXPECT_EQ(exec.find('\n'), std::string::npos) << exec;
    EXPECT_EQ(boot_maintenance::exec_program(exec), path) << exec;
  }
}

// One entry format for the app and scripts/install-desktop-entry: both fill the same template the
// same way.
TEST(RenderEntry, MatchesTheInstallScript) {
  test_support::TempDir root;
  auto script = fs::path(SONAVOX_TEST_SOURCE_DIR) / "scripts/install-desktop-entry";
  for (std::string folder : {"plain.app", "my apps $x \"q\" back\\slash", "pct%u dir", "100%"}) {
    auto bin = root / folder;
    test_support::write_file(bin / "Sonavox", "#!/bin/sh\n");
    fs::permissions(bin / "Sonavox", fs::perms::owner_all);
    // HOME and the XDG variables point below the temporary root, which puts the script's entry
    // where it is read back next. Each folder's run writes to that same file, so a failed run must
    // end the test before the previous folder's entry is compared.
    auto ran = test_support::run_program("/bin/bash", {script.string(), (bin / "Sonavox").string()},
                                         {"HOME=" + root.path().string(), "XDG_DATA_HOME=" + (root / "data").string(),
                                          "XDG_CONFIG_HOME=" + (root / "config").string(), "PATH=/usr/bin:/bin"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    auto entry = test_support::read_file(root / "data/applications/com.sonavox.app.desktop");
    EXPECT_EQ(entry, boot_maintenance::render_entry(boot_maintenance::entry_template(), bin / "Sonavox")) << folder;
    // Equal text would not show that the entry is usable, so it is also parsed back to the exact
    // program path, including the folders with quotes, backslashes and percent signs.
    auto claim = boot_maintenance::parse_claim("e.desktop", entry);
    ASSERT_TRUE(claim) << folder;
    EXPECT_EQ(claim->program, bin / "Sonavox") << folder;
  }
  EXPECT_NE(boot_maintenance::entry_template().find("MimeType=x-scheme-handler/sonavox;"), std::string_view::npos);
}

// A null pointer stands for an unset variable, and an empty value gives the same defaults.
// Relative paths are skipped: "rel:/s:" leaves just /s/applications. Without a home directory
// there is a user directory only if the data home supplies one.
TEST(ApplicationDirs, XdgRules) {
  struct Case {
    const char* home;
    const char* data_home;
    const char* data_dirs;
    std::optional<std::string> user;
    std::vector<std::string> system;
  };
  const Case cases[] = {
      {"/h",
       nullptr,
       nullptr,
       "/h/.local/share/applications",
       {"/usr/local/share/applications", "/usr/share/applications"}},
      {"/h", "/d", "/s1:/s2/", "/d/applications", {"/s1/applications", "/s2/applications"}},
      {"/h", "", "", "/h/.local/share/applications", {"/usr/local/share/applications", "/usr/share/applications"}},
      {"/h", "rel", "rel:/s:", "/h/.local/share/applications", {"/s/applications"}},
      {nullptr, nullptr, "/s", std::nullopt, {"/s/applications"}},
      {nullptr, "/d", "/s", "/d/applications", {"/s/applications"}},
  };
  for (const auto& c : cases) {
    auto dirs = boot_maintenance::application_dirs(c.home, c.data_home, c.data_dirs);
    auto where = std::string(c.home ? c.home : "-") + " " + (c.data_home ? c.data_home : "-");
    EXPECT_EQ(dirs.user ? std::optional(dirs.user->string()) : std::nullopt, c.user) << where;
    std::vector<std::string> system;
    // Normalised so that the spelling of a joined path, as with the trailing slash of /s2/, does
    // not decide the comparison.
    for (auto& d : dirs.system) system.push_back(d.lexically_normal().string());
    EXPECT_EQ(system, c.system) << where;
  }
}

// Removal takes three things at once: an entry name of ours, our program name, and a program known
// to be missing. The state is handed in, so no row needs files on disk. The running program is
// kept even when its state is missing, and an unknown state leads to keeping the entry.
TEST(Decide, Table) {
  const fs::path running = "/opt/Velmora AI.app/Sonavox";
  struct Case {
    const char* name;
    Claim claim;
    ProgramState state;
    Decision want;
  };
  const Case cases[] = {
      {"our ghost",
       {"/a/com.sonavox.app.desktop", "/old/V.app/Sonavox"},
       ProgramState::missing,
       Decision::remove_ghost},
      {"an older copy's ghost",
       {"/a/com.sonavox.app-2.desktop", "/old/Sonavox"},
       ProgramState::missing,
       Decision::remove_ghost},
      {"ours, program there",
       {"/a/com.sonavox.app.desktop", "/other/V.app/Sonavox"},
       ProgramState::present,
       Decision::keep_present},
      {"ours, program behind a folder we may not search",
       {"/a/com.sonavox.app.desktop", "/locked/V.app/Sonavox"},
       ProgramState::unknown,
       Decision::keep_unchecked},
      {"the running program, even if gone",
       {"/a/com.sonavox.app.desktop", running},
       ProgramState::missing,
       Decision::keep_running},
      {"foreign name, our program name",
       {"/a/other.desktop", "/gone/Sonavox"},
       ProgramState::missing,
       Decision::keep_foreign},
      {"similar but foreign name",
       {"/a/com.sonavox.application.desktop", "/gone/Sonavox"},
       ProgramState::missing,
       Decision::keep_foreign},
      {"our name, another program",
       {"/a/com.sonavox.app.desktop", "/gone/firefox"},
       ProgramState::missing,
       Decision::keep_foreign},
      {"our name, no program",
       {"/a/com.sonavox.app.desktop", std::nullopt},
       ProgramState::unknown,
       Decision::keep_foreign},
      {"our name, program on the search path",
       {"/a/com.sonavox.app.desktop", "Sonavox"},
       ProgramState::unknown,
       Decision::keep_unchecked},
  };
  for (const auto& c : cases) EXPECT_EQ(boot_maintenance::decide(c.claim, c.state, running), c.want) << c.name;
}

// A missing program can get its entry removed, so other lookup errors must come out as unknown. A
// path that runs through a regular file counts as missing, since nothing can exist there.
TEST(ProgramState, OnlyNotFoundIsMissing) {
  test_support::TempDir root;
  test_support::write_file(root / "file", "x");
  EXPECT_EQ(boot_maintenance::program_state(root / "file"), ProgramState::present);
  EXPECT_EQ(boot_maintenance::program_state(root / "gone"), ProgramState::missing);
  EXPECT_EQ(boot_maintenance::program_state(root / "file/under-a-file"), ProgramState::missing);
  EXPECT_EQ(boot_maintenance::program_state(root / std::string(5000, 'n')), ProgramState::unknown);  // ENAMETOOLONG
}

TEST(BundlePath, Table) {
  struct Case {
    std::string exe;
    std::optional<std::string> bundle;
  };
  // The .app ending is matched by case and must belong to the folder directly holding the program.
  // A folder named just .app does not count; std::filesystem sees such a name as having no
  // extension.
  const Case cases[] = {
      {"/opt/Velmora AI.app/Sonavox", "/opt/Velmora AI.app"},
      {"/home/u/Applications/v.app/Sonavox", "/home/u/Applications/v.app"},
      {"/work/main/build/app/src/entry/Sonavox", std::nullopt},
      {"/opt/x.APP/Sonavox", std::nullopt},
      {"/opt/.app/Sonavox", std::nullopt},
      {"/opt/x.app/bin/Sonavox", std::nullopt},
      {"Sonavox", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = boot_maintenance::bundle_path_for(c.exe);
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, c.bundle) << c.exe;
  }
  // A test program in a build tree is a development run.
  EXPECT_EQ(boot_maintenance::running_bundle_path(), std::nullopt);
}

}  // namespace
