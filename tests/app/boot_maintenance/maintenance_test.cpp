// The maintenance run against private XDG folders with the real xdg-mime, update-desktop-database
// and xdg-open. Each run happens in a forked child, which gets the environment and
// (when the tests run as root) the unprivileged user that the case needs.
#include "boot_maintenance/boot_maintenance.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "boot_maintenance/claims.hpp"
#include "sidecar_test/support.hpp"
#include "test_support/child.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Builds a throw-away desktop for each test, runs the maintenance over it and compares the exact
// log lines, then the files and default handler left behind. A Desktop object owns one temporary
// root; a test writes entries and a mimeapps.list into it, calls run(), and then reads the disk or
// asks query_default(). The child shares only the file system with the test, so its results come
// back as stderr text and changed files, and its environment changes never reach the test process.
constexpr uid_t kNobody = 65534;

// The MimeType line is what makes the entry a claim on sonavox links, and %u marks where an opener
// puts the URL. The program need not exist: most tests pass a path under /gone to make a ghost.
std::string entry_for(const fs::path& program) {
  return "[Desktop Entry]\nType=Application\nName=x\nExec=" + boot_maintenance::exec_argument(program) +
         " %u\nMimeType=x-scheme-handler/sonavox;\n";
}

// Members are initialised in the order they are declared, and the paths below are built from root,
// so root must stay first.
struct Desktop {
  test_support::TempDir root;
  fs::path home = root / "home";
  fs::path apps = root / "home/.local/share/applications";
  fs::path system = root / "system";
  fs::path system_apps = root / "system/applications";
  // No blank in the path: xdg-mime's own lookup of a default cuts Exec at the first blank.
  fs::path bundle = root / "Velmora.app";
  // PATH for the maintenance run only. Tests change it before run() to hide or replace tools;
  // query_default() keeps its own fixed PATH and so still works afterwards.
  std::string path = "/usr/bin:/bin";

  Desktop() {
    fs::create_directories(apps);
    fs::create_directories(system_apps);
    fs::create_directories(home / ".config");
    test_support::write_file(bundle / "Sonavox", "#!/bin/sh\n");
    fs::permissions(bundle / "Sonavox", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }

  // Call this only in the forked child, since setenv changes the whole process. XDG_DATA_DIRS
  // names just our system folder, which keeps the machine's installed entries out of the result.
  void set_environment() const {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", system.c_str(), 1);
    ::setenv("PATH", path.c_str(), 1);
    // xdg-utils picks desktop-specific tools when it sees these variables. Without them it takes
    // its generic path, whatever session the tests are started from.
    for (auto name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
      ::unsetenv(name);
  }

  // The "[boot-maint] " lines of one maintenance run; `as_user` drops root privileges first.
  Lines run(const std::optional<fs::path>& bundle_arg, std::optional<uid_t> as_user = std::nullopt) const {
    auto result = test_support::run_in_child([&] {
      set_environment();
      // The group goes first: once setuid has given up root, setgid would no longer be permitted.
      // Exit code 98 makes a failed switch show up as a bad status instead of a run with the wrong
      // rights.
      if (as_user && (::setgid(*as_user) != 0 || ::setuid(*as_user) != 0)) return 98;
      boot_maintenance::run(bundle_arg);
      return 0;
    });
    // EXPECT, not ASSERT: an ASSERT returns without a value, which a function returning Lines
    // cannot do.
    EXPECT_EQ(result.status, 0) << result.err;
    Lines lines;
    // Messages that the tools themselves write to stderr are dropped, while the order of the
    // remaining lines is kept, so callers can compare the full sequence.
    for (auto& line : test_support::lines_of(result.err))
      if (line.starts_with("[boot-maint] ")) lines.push_back(line);
    return lines;
  }

  // A PATH with every program of /usr/bin but `missing`.
  std::string path_without(const std::string& missing) const {
    // Fills a folder with links to the other programs and returns it as the whole PATH, so /bin
    // cannot bring the missing tool back. Call it once per Desktop: create_symlink throws when the
    // link already exists.
    auto bin = root / "usr-bin";
    fs::create_directories(bin);
    for (auto& entry : fs::directory_iterator("/usr/bin"))
      if (entry.path().filename() != missing) fs::create_symlink(entry.path(), bin / entry.path().filename());
    return bin.string();
  }

  // Asks the real xdg-mime which entry is the default, independently of what the maintenance
  // logged. The answer keeps its trailing newline, so expected values need one too.
  std::string query_default() const {
    auto r = test_support::run_program(
        "/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/sonavox"},
        {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / ".local/share").string(),
         "XDG_CONFIG_HOME=" + (home / ".config").string(), "XDG_DATA_DIRS=" + system.string(), "PATH=/usr/bin:/bin"});
    return r.out;
  }
};

TEST(Maintenance, TheGhostGoesTheForeignStaysOursIsTheDefault) {
  Desktop d;
  auto other_copy = d.root / "Other.app/Sonavox";
  test_support::write_file(other_copy, "#!/bin/sh\n");
  // This ghost has the file name our own registration writes, so it is overwritten rather than
  // removed. That is why the count below is 2: the -old entry and the one in the system folder.
  test_support::write_file(d.apps / "com.sonavox.app.desktop", entry_for("/gone/Previous.app/Sonavox"));
  test_support::write_file(d.apps / "com.sonavox.app-old.desktop", entry_for("/gone/Old.app/Sonavox"));
  test_support::write_file(d.apps / "com.sonavox.app-copy.desktop", entry_for(other_copy));
  test_support::write_file(d.apps / "other-client.desktop", entry_for("/gone/other-client"));
  test_support::write_file(d.system_apps / "com.sonavox.app.desktop", entry_for("/gone/System.app/Sonavox"));
  // The default starts with another client, so the later query shows that the run really changed
  // it.
  test_support::write_file(d.home / ".config/mimeapps.list",
                           "[Default Applications]\nx-scheme-handler/sonavox=other-client.desktop\n");

  auto lines = d.run(d.bundle);

  EXPECT_EQ(lines, (Lines{"[boot-maint] re-registered our bundle for sonavox://",
                          "[boot-maint] unregistered stale: " + (d.apps / "com.sonavox.app-old.desktop").string(),
                          "[boot-maint] unregistered stale: " + (d.system_apps / "com.sonavox.app.desktop").string(),
                          "[boot-maint] ghost-handler cleanup: 2 stale claim(s) removed"}));
  EXPECT_FALSE(fs::exists(d.apps / "com.sonavox.app-old.desktop"));
  EXPECT_FALSE(fs::exists(d.system_apps / "com.sonavox.app.desktop"));
  EXPECT_TRUE(fs::exists(d.apps / "other-client.desktop")) << "not ours: stays even with its program gone";
  EXPECT_TRUE(fs::exists(d.apps / "com.sonavox.app-copy.desktop")) << "another copy that still exists";
  auto ours = boot_maintenance::parse_claim(d.apps / "com.sonavox.app.desktop",
                                            test_support::read_file(d.apps / "com.sonavox.app.desktop"));
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->program, d.bundle / "Sonavox");
  EXPECT_EQ(d.query_default(), "com.sonavox.app.desktop\n");
  // The cache must list our entry and no longer the removed one, so it has to be refreshed after
  // the removal as well as after the registration.
  auto cache = test_support::read_file(d.apps / "mimeinfo.cache");
  EXPECT_NE(cache.find("com.sonavox.app.desktop"), std::string::npos) << cache;
  EXPECT_EQ(cache.find("com.sonavox.app-old.desktop"), std::string::npos) << cache;

  // A second start finds nothing left to remove.
  EXPECT_EQ(d.run(d.bundle), (Lines{"[boot-maint] re-registered our bundle for sonavox://",
                                    "[boot-maint] ghost-handler cleanup: 0 stale claim(s) removed"}));
}

TEST(Maintenance, NothingIsRemovedWithoutABundleOrAfterAFailedReregistration) {
  Desktop d;
  test_support::write_file(d.root / "bin/xdg-mime", "#!/bin/sh\nexit 3\n");
  fs::permissions(d.root / "bin/xdg-mime", fs::perms::owner_all);
  const std::string abort = "[boot-maint] re-register failed — ABORT cleanup to preserve existing handlers: ";
  struct Case {
    const char* name;
    std::optional<fs::path> bundle;
    std::string path;
    Lines want;
  };
  // The third case expects two lines because a failed cache refresh is only reported and the run
  // goes on; it is the failing xdg-mime step after it that aborts the cleanup.
  const Case cases[] = {
      {"development run",
       std::nullopt,
       "/usr/bin:/bin",
       {"[boot-maint] dev mode (no .app bundle) — skipping LS hygiene to preserve any existing sonavox:// handler"}},
      {"bundle gone",
       d.root / "Gone.app",
       "/usr/bin:/bin",
       {abort + "bundle path missing: " + (d.root / "Gone.app").string()}},
      {"tools missing",
       d.bundle,
       "/nonexistent",
       {"[boot-maint] MIME cache of " + d.apps.string() +
            " not refreshed: update-desktop-database: No such file or directory",
        abort + "xdg-mime default: No such file or directory"}},
      {"tool fails", d.bundle, (d.root / "bin").string() + ":/usr/bin:/bin", {abort + "xdg-mime default exit Some(3)"}},
  };
  for (const auto& c : cases) {
    // The ghost is written anew for each case, so a case that wrongly removed it cannot make the
    // next one fail as well.
    test_support::write_file(d.apps / "com.sonavox.app-old.desktop", entry_for("/gone/Old.app/Sonavox"));
    d.path = c.path;
    EXPECT_EQ(d.run(c.bundle), c.want) << c.name;
    EXPECT_TRUE(fs::exists(d.apps / "com.sonavox.app-old.desktop")) << c.name;
  }
  EXPECT_FALSE(fs::exists(d.home / ".config/mimeapps.list")) << "no default was set";
}

// The MIME cache only speeds lookups up: without update-desktop-database the entry is still made
// the default handler and the ghosts still go.
TEST(Maintenance, WithoutTheCacheToolTheHandlerIsSetAndGhostsGo) {
  Desktop d;
  d.path = d.path_without("update-desktop-database");
  test_support::write_file(d.apps / "com.sonavox.app-old.desktop", entry_for("/gone/Old.app/Sonavox"));
  test_support::write_file(d.apps / "other-client.desktop", entry_for(d.bundle / "Sonavox"));
  test_support::write_file(d.home / ".config/mimeapps.list",
                           "[Default Applications]\nx-scheme-handler/sonavox=other-client.desktop\n");
  // The line is expected twice for the same folder: once after our entry is written, once after
  // the ghost is removed. The system folder loses nothing and so gets no line.
  const auto not_refreshed = [&](const fs::path& folder) {
    return "[boot-maint] MIME cache of " + folder.string() +
           " not refreshed: update-desktop-database: No such file or directory";
  };

  EXPECT_EQ(d.run(d.bundle),
            (Lines{not_refreshed(d.apps), "[boot-maint] re-registered our bundle for sonavox://",
                   "[boot-maint] unregistered stale: " + (d.apps / "com.sonavox.app-old.desktop").string(),
                   not_refreshed(d.apps), "[boot-maint] ghost-handler cleanup: 1 stale claim(s) removed"}));
  EXPECT_FALSE(fs::exists(d.apps / "com.sonavox.app-old.desktop"));
  EXPECT_EQ(d.query_default(), "com.sonavox.app.desktop\n");
  EXPECT_FALSE(fs::exists(d.apps / "mimeinfo.cache"));
}

// An install folder with a blank in its name: the entry's Exec quotes the program as desktop
// entries must, and a link opened through the desktop's opener (xdg-open hands it to gio under
// GNOME) starts our program with the URL, not the handler that was the default before. xdg-open
// without a desktop environment cannot start any program whose path holds a blank: it cuts Exec
// at the first blank.
TEST(Maintenance, AnInstallFolderWithABlankOpensLinks) {
  Desktop d;
  ASSERT_TRUE(fs::exists("/usr/bin/gio")) << "gio (libglib2.0-bin, scripts/deps/shell.apt) opens the link";
  auto opened = d.root / "opened.txt";
  auto bundle = d.root / "Velmora AI.app";
  // Makes a script that writes each of its arguments on a line of its own to `out`. The single
  // quotes keep a path with blanks in one piece.
  auto opener = [](const fs::path& out) { return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out.string() + "'\n"; };
  test_support::write_file(bundle / "Sonavox", opener(opened));
  // The former default writes to a different file, so a link that reaches the wrong program leaves
  // a trace.
  test_support::write_file(d.root / "other-client", opener(d.root / "other-opened.txt"));
  for (auto program : {bundle / "Sonavox", d.root / "other-client"}) fs::permissions(program, fs::perms::owner_all);
  test_support::write_file(d.apps / "other-client.desktop", entry_for(d.root / "other-client"));
  test_support::write_file(d.home / ".config/mimeapps.list",
                           "[Default Applications]\nx-scheme-handler/sonavox=other-client.desktop\n");

  EXPECT_EQ(d.run(bundle), (Lines{"[boot-maint] re-registered our bundle for sonavox://",
                                  "[boot-maint] ghost-handler cleanup: 0 stale claim(s) removed"}));
  auto entry = test_support::read_file(d.apps / "com.sonavox.app.desktop");
  // The newlines on both sides pin the whole line: the quotes enclose only the program, and %u
  // stays outside them as a separate argument.
  EXPECT_NE(entry.find("\nExec=\"" + (bundle / "Sonavox").string() + "\" %u\n"), std::string::npos) << entry;

  const std::string url = "sonavox://auth-callback?code=c1&state=s1";
  auto r = test_support::run_program(
      "/usr/bin/xdg-open", {url},
      {"HOME=" + d.home.string(), "XDG_DATA_HOME=" + (d.home / ".local/share").string(),
       "XDG_CONFIG_HOME=" + (d.home / ".config").string(), "XDG_DATA_DIRS=" + d.system.string(),
       "XDG_CURRENT_DESKTOP=GNOME", "PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  // xdg-open can return before the handler has written its file, so the test polls for up to 20
  // seconds. Comparing the full text with its newline keeps a half-written file from passing.
  EXPECT_TRUE(sidecar_test::wait_until([&] { return test_support::read_file(opened) == url + "\n"; }, 20s))
      << test_support::read_file(opened);
  EXPECT_FALSE(fs::exists(d.root / "other-opened.txt"));
}

// A folder we may not change or search says nothing about whether a program exists there.
TEST(Maintenance, PermissionErrorsAreNotMissing) {
  Desktop d;
  auto locked = d.root / "locked";
  test_support::write_file(locked / "V.app/Sonavox", "#!/bin/sh\n");
  // This program exists, but looking it up fails with a permission error, so its entry must stay.
  // The system entry below is the reverse: its program is gone, but its folder refuses the
  // removal.
  test_support::write_file(d.apps / "com.sonavox.app-locked.desktop", entry_for(locked / "V.app/Sonavox"));
  test_support::write_file(d.system_apps / "com.sonavox.app.desktop", entry_for("/gone/System.app/Sonavox"));

  std::optional<uid_t> user;
  // Root passes permission checks regardless of the mode bits, so under root the run has to switch
  // to another user for the locks to have an effect.
  if (::geteuid() == 0) {
    // Everything but the two protected folders belongs to the unprivileged user.
    user = kNobody;
    for (auto& entry : fs::recursive_directory_iterator(d.root.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
    // The recursive iterator visits what is inside the root but not the root itself. The two
    // folders are handed back to uid 0 only after the loop, which would otherwise give them away
    // again.
    ASSERT_EQ(::chown(d.root.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(d.system_apps.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(locked.c_str(), 0, 0), 0);
  }
  fs::permissions(d.system_apps, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(d.root.path(), fs::perms::owner_all | fs::perms::others_exec);
  // Without root the test user owns the folder, so the lock must take away the owner's write bit;
  // under root, mode 0755 with owner 0 already denies writing to the other user.
  if (!user) fs::permissions(d.system_apps, fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(locked, user ? fs::perms::owner_all : fs::perms::none);

  auto lines = d.run(d.bundle, user);
  // Access is restored before the checks, so that later lookups and the emptying of the temporary
  // folder are not blocked.
  fs::permissions(locked, fs::perms::owner_all);
  fs::permissions(d.system_apps, fs::perms::owner_all);

  // A failed removal is reported but not counted, hence 0. The locked program's entry produces no
  // line at all.
  EXPECT_EQ(lines, (Lines{"[boot-maint] re-registered our bundle for sonavox://",
                          "[boot-maint] unregister " + (d.system_apps / "com.sonavox.app.desktop").string() +
                              " err: Permission denied",
                          "[boot-maint] ghost-handler cleanup: 0 stale claim(s) removed"}));
  EXPECT_TRUE(fs::exists(d.apps / "com.sonavox.app-locked.desktop"));
  EXPECT_TRUE(fs::exists(d.system_apps / "com.sonavox.app.desktop"));
}

}  // namespace
