/*
 * Checks two ways of resolving a program name against files made in a temporary directory.
 * FindInPath searches the PATH text it is given, while LookPath also tries a list of fallback
 * directories in order. The two treat candidates differently: a file without execute permission is
 * passed over by the first but accepted from a fallback directory by the second.
 */
#include "exec/exec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_support/temp_dir.h"

namespace tarsk::exec {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// A name no real PATH holds.
constexpr char kName[] = "tarsk-exec-test-prog";

// The mode is set by chmod because the umask does not apply there. A failed ASSERT returns from
// this helper alone, so the calling test carries on, marked as failed.
void MakeFile(const std::string& path, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(test_support::WriteFile(path, "#!/bin/sh\n"));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(FindInPathTest, SearchesAbsoluteEntriesForExecutables) {
  TempDir dir;
  MakeFile(dir / "plain/tarsk-exec-test-prog", 0644);
  fs::create_directories(dir / "dir/tarsk-exec-test-prog");
  MakeFile(dir / "exe/tarsk-exec-test-prog", 0755);
  MakeFile(dir / "other/tarsk-exec-test-prog", 0755);

  // In the first case "plain" holds a file without execute permission and "dir" a directory, so
  // both are skipped and "exe" wins over "other" by coming first. A name that contains a slash is
  // checked as it stands: it is found with an empty PATH, and PATH does not help when that file is
  // not executable.
  struct Case {
    std::string name, path_env;
    std::string want;  // "" for not found
  } cases[] = {
      {kName, dir / "plain:" + dir / "dir:" + dir / "exe:" + dir / "other", dir / "exe/" + kName},
      {kName, dir / "plain:" + dir / "dir", ""},
      {kName, "", ""},
      {dir / "exe/" + kName, "", dir / "exe/" + kName},
      {dir / "plain/" + kName, dir / "exe", ""},
      {"", dir / "exe", ""},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = FindInPath(c.name, c.path_env);
    EXPECT_EQ(got.ok() ? *got : "", c.want) << c.name << " in " << c.path_env;
    if (!got.ok()) {
      EXPECT_NE(got.error().message().find("executable file not found"), std::string::npos);
    }
  }
}

TEST(FindInPathTest, IgnoresRelativeEntries) {
  TempDir dir;
  MakeFile(dir / "exe/tarsk-exec-test-prog", 0755);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  base::Result<std::string> empty_entry = FindInPath(kName, ":/nonexistent");
  // From the new working directory "exe" does lead to the program, so an error shows that the
  // relative entry was ignored.
  base::Result<std::string> relative_entry = FindInPath(kName, "exe");
  // The working directory belongs to the whole process and must be restored for later tests and
  // before the temporary one is removed.
  fs::current_path(cwd);
  EXPECT_FALSE(empty_entry.ok());
  EXPECT_FALSE(relative_entry.ok());
}

TEST(LookPathTest, FallbackDirectoriesInOrder) {
  TempDir dir;
  const std::vector<std::string> fallbacks = {dir / "sbin", dir / "bin", dir / "local"};
  for (const std::string& d : fallbacks) fs::create_directories(d);

  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;        // "" when an error is expected
    std::string want_error;  // part of the error text
  } cases[] = {
      {"dir-first",
       [&] {
         // The directory in "sbin" ends the search with an error, although "bin" holds a usable
         // program of that name.
         fs::create_directories(dir / "sbin/dir-first");
         MakeFile(dir / "bin/dir-first", 0755);
       },
       "", "is a directory"},
      {"not-executable", [&] { MakeFile(dir / "bin/not-executable", 0644); },
       dir / "bin/not-executable", ""},
      {"later", [&] { MakeFile(dir / "local/later", 0755); }, dir / "local/later", ""},
      {"nowhere", [] {}, "", "executable file not found"},
  };
  for (const Case& c : cases) {
    c.setup();
    base::Result<std::string> got = LookPath(c.name, fallbacks);
    if (c.want.empty()) {
      // The message is built just when the assertion fails, that is when got holds a value, so
      // reading *got there is valid.
      ASSERT_FALSE(got.ok()) << c.name << " gave " << *got;
      EXPECT_NE(got.error().message().find(c.want_error), std::string::npos)
          << got.error().message();
    } else {
      EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.name;
    }
  }
  // The PATH search comes first.
  base::Result<std::string> sh = LookPath("sh", fallbacks);
  ASSERT_TRUE(sh.ok());
  EXPECT_FALSE(sh->starts_with(dir.path()));
}

}  // namespace
}  // namespace tarsk::exec
