/*
 * Tests how the updater unpacks an archive without letting it touch anything outside the target
 * folder. The tests go from the inside out: entry_path cleans a single name, resolve_within
 * follows links that exist on disk, and extract_archive is run on whole archives built by
 * write_tar. The hostile cases compare error texts and also look at the disk around the target
 * folder, since a refusal that comes after the damage would be no use.
 */
#include "updater/safe_extract.hpp"

#include <gtest/gtest.h>

#include "update_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace update_test;

// The first number limits the unpacked bytes and the second the number of entries, as the error
// texts "1048576 bytes" and "100 entries" below show.
const updater::ExtractLimits kLimits{1 << 20, 100};

TEST(EntryPath, Table) {
  struct Case {
    const char* name;
    const char* want;  // nullptr: refused
  };
  // An accepted empty path means the folder itself, so "." and "./" give "" while an empty name is
  // refused. A ".." is refused even where it would stay inside, as in "a/..".
  const Case cases[] = {
      {"Sonavox", "Sonavox"},
      {"./resources//a/", "resources/a"},
      {".", ""},
      {"./", ""},
      {"a/./b", "a/b"},
      {"/etc/passwd", nullptr},
      {"../x", nullptr},
      {"a/../../x", nullptr},
      {"a/..", nullptr},
      {"", nullptr},
      {"..", nullptr},
  };
  for (const auto& c : cases) {
    auto p = updater::entry_path(c.name);
    // Comparing optionals keeps a refusal (nullopt) apart from an accepted empty path (""), which
    // a plain string comparison would mix up.
    EXPECT_EQ(p ? std::optional(p->string()) : std::nullopt, c.want ? std::optional<std::string>(c.want) : std::nullopt)
        << c.name;
  }
}

TEST(ResolveWithin, FollowsLinksOnDisk) {
  test_support::TempDir root;
  fs::create_directories(root / "a/b");
  fs::create_symlink("a/b", root / "deep");
  fs::create_symlink(".", root / "self");
  fs::create_symlink("/etc", root / "abs");
  fs::create_symlink("loop2", root / "loop1");
  fs::create_symlink("loop1", root / "loop2");
  struct Case {
    const char* path;
    const char* want;  // nullptr: leaves the folder
  };
  // A ".." applies to where a link leads, not to its spelling: "deep" is a/b, so "deep/../x" is
  // a/x and not x. "self" is the root, so "self/.." leaves it. A name that does not exist yet
  // counts as a plain folder, and the two links that point at each other must end in a refusal
  // rather than an endless walk.
  const Case cases[] = {
      {"a/b/c", "a/b/c"}, {"deep/../x", "a/x"},   {"deep/../../x", "x"},
      {"self/x", "x"},    {"self/../x", nullptr}, {"abs/passwd", nullptr},
      {"../x", nullptr},  {"not-yet/../y", "y"},  {"loop1/x", nullptr},
  };
  for (const auto& c : cases) {
    auto r = updater::resolve_within(root.path(), c.path);
    EXPECT_EQ(r ? std::optional(r->string()) : std::nullopt, c.want ? std::optional<std::string>(c.want) : std::nullopt)
        << c.path;
  }
}

TEST(ExtractArchive, AGoodTreeUnpacksWithModesAndInnerLinks) {
  test_support::TempDir dir;
  // No entry creates "resources/sub", so the extractor has to make missing parent folders itself.
  // The hard link names its target from the top of the archive, whereas the symbolic link "link"
  // names its own relative to the folder it is in.
  write_tar(dir / "a.tar.gz",
            {tar_folder("./"), tar_file("./Sonavox", "#!/bin/sh\n", 04755), tar_folder("./resources"),
             tar_file("./resources/data.txt", "data"), tar_symlink("./resources/link", "data.txt"),
             tar_symlink("./lib", "resources"), tar_hardlink("./resources/copy", "resources/data.txt"),
             tar_file("./resources/sub/deep.txt", "deep")});
  fs::create_directory(dir / "out");
  auto r = updater::extract_archive(dir / "a.tar.gz", dir / "out", kLimits);
  ASSERT_TRUE(r) << r.error();
  // This read passes through two links, lib to resources and then link to data.txt.
  EXPECT_EQ(test_support::read_file(dir / "out/lib/link"), "data");
  EXPECT_EQ(test_support::read_file(dir / "out/resources/copy"), "data");
  // A count of 2 shows that "copy" is a second name of the same file and not a copy of its
  // content.
  EXPECT_EQ(fs::hard_link_count(dir / "out/resources/data.txt"), 2u);
  EXPECT_EQ(test_support::read_file(dir / "out/resources/sub/deep.txt"), "deep");
  auto perms = fs::status(dir / "out/Sonavox").permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(perms & fs::perms::set_uid, fs::perms::none) << "set-user-id is never restored";
}

TEST(ExtractArchive, HostileEntriesAreRefusedAndNothingLeavesTheFolder) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string error;
  };
  // Links are the hard part, because their meaning changes as entries arrive. While "up" is
  // missing, "up/../evil" resolves to "evil" inside the folder; once "up" points to ".", the same
  // text leads to the parent. Writing through a link is refused even when it stays inside, as with
  // "dir" to "sub". In the last row each file fits the limit alone, but together they reach
  // 1,200,000 bytes.
  const std::vector<Case> cases = {
      {"absolute name", {tar_file("/tmp/evil", "x")}, R"("/tmp/evil": absolute name)"},
      {"traversal", {tar_file("../evil", "x")}, R"("../evil": ".." in the name)"},
      {"traversal inside", {tar_file("a/../../evil", "x")}, R"("a/../../evil": ".." in the name)"},
      {"symlink out",
       {tar_symlink("link", "../evil")},
       R"("link": symbolic link to "../evil" leads out of the folder)"},
      {"absolute symlink", {tar_symlink("link", "/etc")}, R"("link": symbolic link to "/etc" leads out of the folder)"},
      {"symlink out through another",
       {tar_symlink("up", "."), tar_symlink("out", "up/../evil")},
       R"("out": symbolic link to "up/../evil" leads out of the folder)"},
      // The link that leads out comes first, when the link it goes through does not exist yet.
      {"symlink out through a later one",
       {tar_symlink("out", "up/../evil"), tar_symlink("up", ".")},
       R"("out": symbolic link leads out of the folder)"},
      {"write through a symlink",
       {tar_symlink("dir", "sub"), tar_folder("sub"), tar_file("dir/x", "x")},
       R"("dir/x": written through the symbolic link "dir")"},
      // Both links stay inside on their own; together "out" is the folder's parent.
      {"write through links out",
       {tar_symlink("out", "up/.."), tar_symlink("up", "."), tar_file("out/evil", "x")},
       R"("out/evil": written through the symbolic link "out")"},
      {"hard link out", {tar_hardlink("h", "../evil")}, R"("h": hard link to "../evil" "../evil": ".." in the name)"},
      {"hard link to an absolute path",
       {tar_hardlink("h", "/etc/passwd")},
       R"("h": hard link to "/etc/passwd" "/etc/passwd": absolute name)"},
      // Each link alone stays inside; together "out" is the folder's parent, and "h" would be a
      // second name of a file outside.
      {"hard link through links out",
       {tar_symlink("out", "up/.."), tar_symlink("up", "."), tar_hardlink("h", "out/secret")},
       R"("h": hard link to "out/secret" leads out of the folder)"},
      {"fifo", {{"pipe", TarEntry::Kind::fifo, "", 0644}}, R"("pipe": neither a file, a folder nor a link)"},
      {"too many bytes",
       {tar_file("a", std::string(600'000, 'a')), tar_file("b", std::string(600'000, 'b'))},
       "archive holds more than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    // The file lies beside the target folder, where "out/secret" would lead if the links were
    // followed. Its link count must stay 1 below, or an entry has gained a second name for it.
    test_support::write_file(dir / "secret", "s");
    write_tar(dir / "a.tar.gz", c.entries);
    // Extraction goes one level below the temporary folder, so that "../evil" would land in a
    // place the test can inspect.
    fs::create_directory(dir / "out");
    auto r = updater::extract_archive(dir / "a.tar.gz", dir / "out", kLimits);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    EXPECT_FALSE(fs::exists(dir / "evil")) << c.name;
    EXPECT_EQ(fs::hard_link_count(dir / "secret"), 1u) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/evil")) << c.name;
  }
}

TEST(ExtractArchive, EntryCountAndNonArchivesAreRefused) {
  test_support::TempDir dir;
  std::vector<TarEntry> many;
  // That is one entry more than the limit of 100. The files are empty, so the byte limit cannot be
  // what stops the extraction.
  for (int i = 0; i < 101; ++i) many.push_back(tar_file("f" + std::to_string(i), ""));
  write_tar(dir / "many.tar.gz", many);
  test_support::write_file(dir / "text.tar.gz", "this is no archive");
  fs::create_directory(dir / "out");
  auto r = updater::extract_archive(dir / "many.tar.gz", dir / "out", kLimits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "archive holds more than 100 entries");
  // The second archive gets an empty folder, whatever the refused one left behind.
  fs::remove_all(dir / "out");
  fs::create_directory(dir / "out");
  r = updater::extract_archive(dir / "text.tar.gz", dir / "out", kLimits);
  ASSERT_FALSE(r);
  // Only the prefix is compared, leaving the detail after it open.
  EXPECT_TRUE(r.error().starts_with("read archive: ")) << r.error();
}

}  // namespace
