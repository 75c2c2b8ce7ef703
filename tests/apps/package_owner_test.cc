#include "apps/package_owner.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "exec/exec.h"
#include "test_support/temp_dir.h"

namespace tarsk::apps {
namespace {

TEST(PackageOwnerTest, AsksDpkgWhoInstalledAFile) {
  base::Result<std::string> query = exec::LookPath("dpkg-query");
  if (!query.ok()) GTEST_SKIP() << "no dpkg on this machine";
  // dpkg's own program is listed by its package (under its path with links
  // resolved: /bin may lead to /usr/bin); a file made here by none.
  const std::string listed = std::filesystem::canonical(*query).string();
  EXPECT_TRUE(InstalledByPackage(listed)) << listed;
  test_support::TempDir dir;
  test_support::WriteFile(dir / "tarsk-index", "");
  EXPECT_FALSE(InstalledByPackage(dir / "tarsk-index"));
}

}  // namespace
}  // namespace tarsk::apps
