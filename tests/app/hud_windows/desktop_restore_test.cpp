/*
 * Checks the desktop link that brings the program back: where the desktop folder lies, what the
 * link is called, and when it is made or removed. The path rules are tested on plain strings and
 * paths. The RestoreLink tests call apply on a real temporary folder, where true makes the link
 * and false removes it. The last test builds the same Places value from environment variables.
 */
#include "hud_windows/desktop_restore.hpp"

#include <gtest/gtest.h>

#include "test_support/child.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(DesktopRestore, DesktopFolderFromUserDirs) {
  struct Case {
    const char* name;
    std::string user_dirs;
    fs::path want;
  };
  // The second argument is the text of the settings file, not its path, and empty text stands for
  // no file. In the escapes case the file holds \" for each inner quote, which must come out as a
  // plain quote. The last case shows that the whole variable name has to match, not just its
  // beginning.
  const Case cases[] = {
      {"no file", "", "/home/ada/Desktop"},
      {"home relative", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", "/home/ada/Bureau"},
      {"absolute", "XDG_DESKTOP_DIR=\"/data/desk\"", "/data/desk"},
      {"escapes", "XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"", "/home/ada/My \"Desk\""},
      {"comment and indentation", "# XDG_DESKTOP_DIR=\"$HOME/No\"\n  XDG_DESKTOP_DIR=\"$HOME/Yes\"", "/home/ada/Yes"},
      // Only the two forms xdg-user-dirs writes count; anything else keeps the default.
      {"relative path", "XDG_DESKTOP_DIR=\"Desk\"", "/home/ada/Desktop"},
      {"unterminated", "XDG_DESKTOP_DIR=\"$HOME/Desk", "/home/ada/Desktop"},
      {"other variable", "XDG_DESKTOP_DIRS=\"$HOME/x\"", "/home/ada/Desktop"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_restore::desktop_folder("/home/ada", c.user_dirs), c.want) << c.name;
}

TEST(DesktopRestore, LinkNameFollowsTheLauncher) {
  using desktop_restore::Link;
  // The link takes the .desktop ending only when the launcher is itself a .desktop file; a plain
  // program gets the bare name. The target is the launcher path unchanged.
  EXPECT_EQ(desktop_restore::restore_link("/d", "/x/applications/com.sonavox.app.desktop"),
            (Link{"/d/Velmora AI.desktop", "/x/applications/com.sonavox.app.desktop"}));
  EXPECT_EQ(desktop_restore::restore_link("/d", "/opt/sonavox/Sonavox"),
            (Link{"/d/Velmora AI", "/opt/sonavox/Sonavox"}));
}

class RestoreLink : public ::testing::Test {
 protected:
  // apply does not create the desktop folder, so it has to exist before a link can be made.
  RestoreLink() { fs::create_directories(desktop()); }
  fs::path desktop() const { return tmp / "Desktop"; }
  // The launcher file is never created. A symbolic link may point at a missing target, so these
  // tests need only its path.
  desktop_restore::Places places() const { return {desktop(), tmp / "Sonavox"}; }
  // Directory order is unspecified, so comparing this list directly works only for folders with at
  // most one entry.
  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(desktop())) out.push_back(e.path().filename());
    return out;
  }
  test_support::TempDir tmp;
};

TEST_F(RestoreLink, ShowMakesOneLinkHideRemovesIt) {
  desktop_restore::apply(places(), true);
  // Showing twice must leave one link, with no failure over the one already there.
  desktop_restore::apply(places(), true);
  EXPECT_EQ(entries(), std::vector<fs::path>{"Velmora AI"});
  // read_symlink returns the stored target without following it, so a missing launcher does not
  // matter.
  EXPECT_EQ(fs::read_symlink(desktop() / "Velmora AI"), tmp / "Sonavox");
  desktop_restore::apply(places(), false);
  EXPECT_TRUE(entries().empty());
  // Nothing to remove: silent.
  desktop_restore::apply(places(), false);
}

TEST_F(RestoreLink, ARealFileOrFolderOfThatNameIsNeverRemoved) {
  test_support::write_file(desktop() / "Velmora AI", "my notes");
  fs::create_directories(desktop() / "Velmora AI.desktop" / "inside");
  // Hiding must not delete the user's own entries, and showing must not replace them. Both names
  // are taken, one by a file and one by a folder with content.
  desktop_restore::apply(places(), false);
  desktop_restore::apply(places(), true);
  EXPECT_EQ(test_support::read_file(desktop() / "Velmora AI"), "my notes");
  EXPECT_FALSE(fs::is_symlink(desktop() / "Velmora AI"));
  EXPECT_TRUE(fs::is_directory(desktop() / "Velmora AI.desktop" / "inside"));
}

TEST_F(RestoreLink, AStaleLinkOfEitherNameGoes) {
  // This launcher would give the bare name, yet the link with the .desktop ending must go too. It
  // points nowhere, so a check that follows links would miss it.
  fs::create_symlink("/nonexistent", desktop() / "Velmora AI.desktop");
  fs::create_symlink(tmp / "Sonavox", desktop() / "Velmora AI");
  desktop_restore::apply(places(), false);
  EXPECT_TRUE(entries().empty());
}

TEST_F(RestoreLink, NoDesktopFolderNoLink) {
  fs::remove(desktop());
  desktop_restore::apply(places(), true);
  EXPECT_FALSE(fs::exists(desktop()));
}

// The environment is the process's own: each case runs in a child.
TEST(DesktopRestore, PlacesFromTheEnvironment) {
  test_support::TempDir tmp;
  auto entry = tmp / "share/applications/com.sonavox.app.desktop";
  test_support::write_file(entry, "[Desktop Entry]\n");
  test_support::write_file(tmp / "config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  // The child's answer comes back as its exit status, where 0 means that all conditions held;
  // environment changes made there do not reach the other cases.
  auto run = [&](const std::function<int()>& body) { return test_support::run_in_child(body).status; };

  EXPECT_EQ(run([&] {
              setenv("HOME", tmp.path().c_str(), 1);
              setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
              setenv("XDG_DATA_HOME", (tmp / "share").c_str(), 1);
              auto places = desktop_restore::places_from_environment();
              // The desktop folder comes from the settings file under XDG_CONFIG_HOME and the
              // launcher from applications under XDG_DATA_HOME.
              return places && places->desktop == tmp / "Schreibtisch" && places->launcher == entry ? 0 : 1;
            }),
            0);
  // No desktop entry installed anywhere: the link points at the program itself.
  EXPECT_EQ(run([&] {
              setenv("HOME", tmp.path().c_str(), 1);
              setenv("XDG_DATA_HOME", (tmp / "none").c_str(), 1);
              // The system-wide data folders are redirected too, or an entry installed on the test
              // machine could be found.
              setenv("XDG_DATA_DIRS", (tmp / "none2").c_str(), 1);
              unsetenv("XDG_CONFIG_HOME");
              auto places = desktop_restore::places_from_environment();
              return places && places->desktop == tmp / "Desktop" &&
                             places->launcher == fs::read_symlink("/proc/self/exe")
                         ? 0
                         : 1;
            }),
            0);
  // HOME unset or not UTF-8: nothing is done at all.
  EXPECT_EQ(run([] {
              unsetenv("HOME");
              return desktop_restore::places_from_environment() ? 1 : 0;
            }),
            0);
  EXPECT_EQ(run([] {
              // The bytes 0xff and 0xfe never occur in valid UTF-8.
              setenv("HOME", "/tmp/\xff\xfe", 1);
              return desktop_restore::places_from_environment() ? 1 : 0;
            }),
            0);
}

}  // namespace
