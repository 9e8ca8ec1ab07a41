/*
 * Tests how a sidecar bundle is fingerprinted, copied to a local folder and found, on small trees
 * in temporary folders. `make_bundle` fixes the sizes and times of three files, so a fingerprint
 * can be compared as literal text. Staging stores that fingerprint beside the copy, and a later
 * call compares it to decide whether to copy again. The other tests cover symlinks, a missing
 * source and the two places where a bundle may lie.
 */
#include "sidecar_zarn/staging.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "sidecar_test/support.hpp"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on file before a
  // caller sets the time. A later flush would overwrite that time. Binary mode keeps the byte
  // counts exact.
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void set_mtime(const fs::path& p, long seconds) {
  // The first entry is the access time, the second the modification time.
  timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

fs::path make_bundle(const fs::path& resources) {
  auto bundle = resources / "resources" / "velmora-sidecar";
  write(bundle / "server.ts", "console.log(1)\n");   // 15 bytes
  write(bundle / "bun", "#!/bin/sh\n");               // 10 bytes
  write(bundle / "package.json", "{}");               // 2 bytes
  fs::permissions(bundle / "bun", fs::perms::owner_all);
  // Times are set after all writing, since a write would reset them. They differ by a second each,
  // so a mix-up between files would show in the fingerprint.
  set_mtime(bundle / "server.ts", 1700000000);
  set_mtime(bundle / "bun", 1700000001);
  set_mtime(bundle / "package.json", 1700000002);
  return bundle;
}

TEST(Fingerprint, VersionThenSizeAndMtimeOfThreeFiles) {
  test_support::TempDir dir;
  auto bundle = make_bundle(dir.path());
  EXPECT_EQ(sidecar_zarn::fingerprint(bundle), "0.1.0|15:1700000000|10:1700000001|2:1700000002");
  // The removed file keeps its slot as "missing", so the fields of the other two do not shift.
  fs::remove(bundle / "bun");
  set_mtime(bundle / "package.json", -5);  // before the epoch counts as 0
  EXPECT_EQ(sidecar_zarn::fingerprint(bundle), "0.1.0|15:1700000000|missing|2:0");
}

TEST(StageBundle, CopiesOnceAndAgainOnlyWhenTheFingerprintChanges) {
  test_support::TempDir dir;
  auto bundle = make_bundle(dir.path());
  auto local = dir / "data";
  auto staged = sidecar_zarn::stage_bundle(bundle, local);
  ASSERT_TRUE(staged);
  EXPECT_EQ(*staged, local / "velmora-sidecar");
  EXPECT_EQ(read(*staged / ".staged-version"), sidecar_zarn::fingerprint(bundle));
  EXPECT_TRUE(fs::status(*staged / "bun").permissions() == fs::perms::owner_all);
  // The working folder must not stay behind after a successful staging.
  EXPECT_FALSE(fs::exists(local / "velmora-sidecar.staging"));

  struct Step {
    std::string name;
    std::function<void()> change;
    bool restaged;
  };
  std::vector<Step> steps{
      {"unchanged", [] {}, false},
      {"stamp with a line end still matches",
       [&] { write(*staged / ".staged-version", sidecar_zarn::fingerprint(bundle) + "\n"); }, false},
      {"package.json touched", [&] { set_mtime(bundle / "package.json", 1800000000); }, true},
      {"stamp missing", [&] { fs::remove(*staged / ".staged-version"); }, true},
      {"staged server.ts missing", [&] { fs::remove(*staged / "server.ts"); }, true},
  };
  // The steps build on each other in the same folders. Each restaging writes a fresh stamp, so the
  // next step starts from a copy that matches again.
  for (auto& step : steps) {
    step.change();
    // The bundle has no such file. If it survives, the staged folder was left alone; if it is
    // gone, the folder was replaced as a whole and not merely copied over.
    write(*staged / "marker", "left by the previous staging");
    auto again = sidecar_zarn::stage_bundle(bundle, local);
    ASSERT_TRUE(again) << step.name;
    EXPECT_EQ(fs::exists(*again / "marker"), !step.restaged) << step.name;
    EXPECT_TRUE(fs::exists(*again / "server.ts")) << step.name;
  }
}

TEST(CopyDirAll, LinksToFoldersAndFilesSurviveTheCopy) {
  test_support::TempDir dir;
  auto src = dir / "src";
  write(src / "node_modules/.store/pkg/index.js", "inside");
  write(dir / "outside/lib/util.js", "outside");
  write(dir / "outside-file.txt", "file target");
  // A relative target is resolved from the link's own folder, here `src/node_modules`, so the link
  // also works inside the copy.
  fs::create_directory_symlink(".store/pkg", src / "node_modules/pkg");        // inside the tree
  fs::create_directory_symlink(dir / "outside/lib", src / "node_modules/lib");  // outside the tree
  fs::create_symlink(dir / "outside-file.txt", src / "linked.txt");
  // It leads from `pkg` to `.store`, which contains `pkg` again. A copy that followed it would
  // never end, so returning at all is part of the check.
  fs::create_directory_symlink("..", src / "node_modules/.store/pkg/up");        // points back up: a loop
  auto copied = sidecar_zarn::copy_dir_all(src, dir / "dst");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(read(dir / "dst/node_modules/pkg/index.js"), "inside");
  // A link within the tree stays a link and reads the copied `.store`. Links that leave the tree
  // become real folders and files, so the copy does not depend on anything outside it.
  EXPECT_TRUE(fs::is_symlink(dir / "dst/node_modules/pkg"));
  EXPECT_EQ(read(dir / "dst/node_modules/lib/util.js"), "outside");
  EXPECT_FALSE(fs::is_symlink(dir / "dst/node_modules/lib"));
  EXPECT_EQ(read(dir / "dst/linked.txt"), "file target");
  EXPECT_FALSE(fs::is_symlink(dir / "dst/linked.txt"));
}

TEST(CopyDirAll, UnreadableSourceFailsWithTheError) {
  test_support::TempDir dir;
  auto r = sidecar_zarn::copy_dir_all(dir / "nope", dir / "dst");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
}

TEST(ResolveStagedDir, FindsTheBundleInEitherPlace) {
  for (bool nested : {true, false}) {
    test_support::TempDir dir;
    auto app = std::make_shared<shell::testing::FakeApp>(dir.path());
    auto resources = dir / "resources";
    auto bundle = nested ? resources / "resources/velmora-sidecar" : resources / "velmora-sidecar";
    EXPECT_FALSE(sidecar_zarn::resolve_staged_dir(app)) << nested;
    // This one file is enough for the bundle to be found and staged, although `bun` and
    // `package.json` are absent.
    write(bundle / "server.ts", "x");
    auto staged = sidecar_zarn::resolve_staged_dir(app);
    ASSERT_TRUE(staged) << nested;
    EXPECT_EQ(*staged, dir / "data/velmora-sidecar");
  }
}

}  // namespace
