/*
 * Checks how the program finds its root directory, its configuration directory and its own
 * executable, along with the small file helpers. The root rules run through ComputeRoot, which
 * gets the program name, the executable and the environment as inputs, so the cases need not
 * change the real process. The other tests work on temporary directories or plain path strings,
 * apart from one that sets the process-wide root.
 */
#include "base/bootstrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "test_support/temp_dir.h"

namespace tarsk::base::bootstrap {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(RootTest, Rules) {
  TempDir dir;
  // The root lies two levels above the executable, so this path gives opt/node.
  const std::string real = dir / "opt/node/bin/tarsk-index";
  const std::string link = dir / "usr/bin/tarsk-index";
  fs::create_directories(dir / "opt/node/bin");
  fs::create_directories(dir / "usr/bin");
  ASSERT_TRUE(test_support::WriteFile(real, "#!/bin/sh\n"));
  // Unresolved, the link would give usr as the root; the expected opt/node shows that it is
  // followed first.
  fs::create_symlink(real, link);
  fs::create_directories(dir / "proj/cmake");
  fs::create_directories(dir / "proj/src/base");
  // This file marks the project's top directory. The search climbs from PWD, proj/src/base, to
  // proj and answers proj/build.
  ASSERT_TRUE(test_support::WriteFile(dir / "proj/cmake/tarsk.cmake", ""));
  // A component directory holds a CMakeLists.txt too; it must not pass for the project.
  ASSERT_TRUE(test_support::WriteFile(dir / "proj/src/base/CMakeLists.txt", ""));
  // Nothing above this directory carries the marker, so PWD itself gets the "build" suffix.
  fs::create_directories(dir / "loose/sub");
  const std::string cwd = fs::current_path().string();

  struct Case {
    std::string name;
    bool testing;
    std::string program, executable;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"executable's parent's parent", false, "x", real, {}, dir / "opt/node"},
      {"symlink resolved", false, link, "", {}, dir / "opt/node"},
      {"MOXROOT ignored when the path resolves", false, "x", real, {{"MOXROOT", "/elsewhere"}},
       dir / "opt/node"},
      {"development: manifest above PWD", true, "main", real, {{"PWD", dir / "proj/src/base"}},
       dir / "proj/build"},
      {"development: no manifest", true, "main", real, {{"PWD", dir / "loose/sub"}},
       dir / "loose/sub/build"},
      {"development without PWD: MOXROOT trimmed", true, "main", real,
       {{"MOXROOT", "  /x/y \n"}}, "/x/y"},
      {"development without PWD: relative MOXROOT", true, "main", real, {{"MOXROOT", "rel"}},
       cwd + "/rel"},
      {"development without PWD: workspace", true, "main", real,
       {{"TARSK_WORKSPACE", " /w "}}, "/w/src/main"},
      {"development without anything: working directory", true, "main", real, {}, cwd},
  };
  for (const Case& c : cases) {
    RootInputs in{.is_testing = c.testing,
                  .program = c.program,
                  .executable = c.executable,
                  .getenv = [&c](std::string_view name) {
                    // A variable the case does not list reads as an empty string, so the test
                    // program's real environment has no influence.
                    auto it = c.env.find(std::string(name));
                    return it == c.env.end() ? std::string() : it->second;
                  }};
    EXPECT_EQ(ComputeRoot(in), c.want) << c.name;
  }
  EXPECT_EQ(*RootOfExecutable(link), dir / "opt/node");
  // The parent of "/" is "/" again, so going up two levels from a file in the top directory stops
  // there.
  EXPECT_EQ(*RootOfExecutable("/tarsk-index"), "/");
}

TEST(RootTest, ConfigsDirFollowsTheRoot) {
  SetRootForTesting("/opt/node");
  EXPECT_EQ(Root(), "/opt/node");
  EXPECT_EQ(ConfigsDir(), "/opt/node/configs");
}

// Version parts compare as numbers: as text "1.9" would sort after "1.10". Where no versioned
// directory is found, the answer is the plain name, whether or not it exists.
TEST(FindLatestDirTest, PicksTheGreatestVersionedDirectory) {
  struct Case {
    std::string name;
    std::vector<std::string> dirs, files;
    std::string want;  // relative to the temporary directory
  } cases[] = {
      {"1.10 beats 1.9", {"configs.1.9", "configs.1.10"}, {}, "configs.1.10"},
      {"none", {"other.2"}, {}, "configs"},
      {"files do not count", {"configs.1.2"}, {"configs.9.0"}, "configs.1.2"},
      {"plain name does not count", {"configs", "configs.0.1"}, {}, "configs.0.1"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& d : c.dirs) fs::create_directory(dir / d);
    for (const std::string& f : c.files) ASSERT_TRUE(test_support::WriteFile(dir / f, ""));
    EXPECT_EQ(FindLatestDir(dir.path(), "configs"), dir / c.want) << c.name;
  }
  TempDir dir;
  // A parent directory that cannot be listed gives the same fallback instead of an error.
  EXPECT_EQ(FindLatestDir(dir / "missing", "configs"), dir / "missing/configs");
}

TEST(FilesTest, ExistsAndMkdir) {
  TempDir dir;
  ASSERT_TRUE(test_support::WriteFile(dir / "file", "x"));
  // The link itself exists but its target does not. Exists() follows links, so this counts as
  // missing.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {dir / "file", true},
      {dir.path(), true},
      {dir / "missing", false},
      {dir / "dangling", false},
      // Not "nothing there" but a different failure: counts as existing.
      {dir / "file/below", true},
  };
  for (const Case& c : cases) EXPECT_EQ(files::Exists(c.path), c.want) << c.path;

  EXPECT_TRUE(files::Mkdir(dir / "made").ok());
  struct stat st;
  ASSERT_EQ(::stat((dir / "made").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Mkdir() creates exactly one level: a directory that is already there is an error, and so is a
  // missing parent.
  EXPECT_FALSE(files::Mkdir(dir / "made").ok());
  EXPECT_FALSE(files::Mkdir(dir / "no/parent").ok());
}

// Linux adds " (deleted)" to the target of /proc/self/exe once the running file has been removed
// or replaced, as an upgrade does. The suffix has to go, or paths derived from the executable
// would be wrong.
TEST(ExecutablePathTest, AReplacedImageKeepsItsPath) {
  EXPECT_EQ(ExecutablePathFromLink("/opt/node/bin/tarsk-index (deleted)"),
            "/opt/node/bin/tarsk-index");
  EXPECT_EQ(ExecutablePathFromLink("/opt/node/bin/tarsk-index"), "/opt/node/bin/tarsk-index");
}

}  // namespace

}  // namespace tarsk::base::bootstrap
