/*
 * Builds a small folder tree with a runnable file, a plain file and a folder, all of one name, and
 * looks that name up through search paths made from it. The outcome is either the full path of the
 * match or an errno value that tells why nothing could be run.
 */
#include "process/find_program.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Folders under a temporary root: exec/ holds "tool" runnable, plain/ holds "tool" without the
// execute bit, dir/ holds a folder named "tool".
struct SearchRoot {
  test_support::TempDir tmp;
  SearchRoot() {
    test_support::write_file(tmp.path() / "exec/tool", "#!/bin/sh\n");
    fs::permissions(tmp.path() / "exec/tool", fs::perms::owner_all);
    test_support::write_file(tmp.path() / "plain/tool", "not a program");
    fs::create_directories(tmp.path() / "dir/tool");
  }
  // Joins the entries with colons and puts the root in front of names that are neither empty nor
  // absolute. For example {"plain", "", "exec"} gives "<root>/plain::<root>/exec", so an empty
  // entry survives as two adjacent colons.
  std::string list(std::initializer_list<std::string> dirs) const {
    std::string out;
    for (const auto& d : dirs)
      out += (out.empty() ? "" : ":") + (d.starts_with("/") || d.empty() ? d : (tmp.path() / d).string());
    return out;
  }
};

TEST(FindProgram, SearchRules) {
  SearchRoot root;
  struct Case {
    std::string what, name;
    std::initializer_list<std::string> dirs;
    std::string want;  // relative to the root; "" when an error is wanted
    int want_error;
  };
  // EACCES is expected when a regular file of that name exists but none can be executed; a folder
  // of that name counts as nothing found and leaves ENOENT.
  const Case cases[] = {
      {"first executable match", "tool", {"plain", "dir", "exec"}, "exec/tool", 0},
      {"a folder of that name is not a program", "tool", {"dir"}, "", ENOENT},
      {"only files without execute permission", "tool", {"dir", "plain"}, "", EACCES},
      {"relative and empty entries are skipped", "tool", {"relative/exec", "", "exec"}, "exec/tool", 0},
      {"nothing of that name", "other", {"exec", "plain"}, "", ENOENT},
      {"empty name", "", {"exec"}, "", ENOENT},
  };
  for (const auto& c : cases) {
    auto found = process::find_program(c.name, root.list(c.dirs));
    if (c.want.empty()) {
      ASSERT_FALSE(found) << c.what;
      EXPECT_EQ(found.error(), c.want_error) << c.what;
    } else {
      ASSERT_TRUE(found) << c.what;
      EXPECT_EQ(*found, root.tmp.path() / c.want) << c.what;
    }
  }
}

TEST(FindProgram, ANameWithASlashIsTakenAsItIs) {
  // The file does not exist, yet the call succeeds: a name with a slash is neither searched for
  // nor checked.
  auto found = process::find_program("./not-there", "/usr/bin");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs::path("./not-there"));
}

}  // namespace
