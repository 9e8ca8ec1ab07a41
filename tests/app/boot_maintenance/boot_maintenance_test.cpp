#include "boot_maintenance/boot_maintenance.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(BootMaintenance, BundlePathTable) {
  struct Case {
    std::string exe;
    std::optional<std::string> bundle;
  };
  const Case cases[] = {
      {"/Applications/Velmora AI.app/Contents/MacOS/Sonavox", "/Applications/Velmora AI.app"},
      // Component names other than the extension are not checked.
      {"/opt/x.app/a/b/Sonavox", "/opt/x.app"},
      {"/work/main/build/app/src/sonavox_lib/Sonavox", std::nullopt},
      {"/x.APP/Contents/MacOS/Sonavox", std::nullopt},
      {"/Contents/MacOS/Sonavox", std::nullopt},
      {"MacOS/Sonavox", std::nullopt},
      {"Sonavox", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = boot_maintenance::bundle_path_for(c.exe);
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, c.bundle) << c.exe;
  }
  // A test binary in a build tree is a development run.
  EXPECT_EQ(boot_maintenance::running_bundle_path(), std::nullopt);
}

}  // namespace
