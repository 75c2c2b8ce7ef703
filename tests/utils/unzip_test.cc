#include "utils/unzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test_support/temp_dir.h"
#include "test_support/zip_writer.h"

namespace tarsk::utils {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteZip;
using test_support::ZipDir;
using test_support::ZipEntry;
using test_support::ZipFile;
using test_support::ZipLink;

mode_t PermOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// Permission bits are compared exactly, so the mask must not eat any of them.
class UnzipTest : public ::testing::Test {
 protected:
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }

  // Extracts `entries` into dir/target (created first when `make_target`).
  base::Error Extract(const std::vector<ZipEntry>& entries, bool make_target = true) {
    const std::string zip = dir_ / "a.zip";
    EXPECT_TRUE(WriteZip(zip, entries));
    if (make_target) fs::create_directories(target());
    return Unzip(zip, target()).Run();
  }
  std::string target() const { return dir_ / "target"; }

  TempDir dir_;
  mode_t old_mask_ = 0;
};

TEST_F(UnzipTest, ExtractsTreeWithPermissionBits) {
  base::Error err = Extract(
      {
          ZipDir("tarsk-index/"),
          ZipDir("tarsk-index/bin/", 0750),
          ZipFile("tarsk-index/bin/tarsk-index", "new binary", 0755),
          ZipDir("tarsk-index/configs/", 0700),
          ZipFile("tarsk-index/configs/a.yaml", "secret", 0600),
          ZipFile("tarsk-index/README", "read me", 0444),
      },
      /*make_target=*/false);
  ASSERT_TRUE(err.ok()) << err.message();

  const std::string root = target() + "/tarsk-index";
  EXPECT_EQ(ReadFile(root + "/bin/tarsk-index"), "new binary");
  EXPECT_EQ(ReadFile(root + "/configs/a.yaml"), "secret");
  const struct {
    std::string path;
    mode_t perm;
  } modes[] = {
      {"/bin", 0750},    {"/bin/tarsk-index", 0755}, {"/configs", 0700}, {"/configs/a.yaml", 0600},
      {"/README", 0444},
  };
  for (const auto& m : modes) EXPECT_EQ(PermOf(root + m.path), m.perm) << m.path;
}

// An archive is installed as it is unpacked: a link in it would make the
// node write (as root, at its next start) wherever the link leads, and a
// fifo or a device is no file a release holds. Such an archive is refused
// whole, naming the entry, before anything is written.
TEST_F(UnzipTest, RefusesEntriesThatAreNeitherFilesNorDirectories) {
  const struct {
    std::string name;
    ZipEntry entry;
    std::string want;  // what follows the entry's name
  } cases[] = {
      {"link inside", ZipLink("d/l", "f"), "a symbolic link"},
      {"link outside", ZipLink("d/l", "/etc/passwd"), "a symbolic link"},
      {"fifo", ZipEntry{"d/l", "", S_IFIFO | 0644}, "a fifo"},
      {"character device", ZipEntry{"d/l", "", S_IFCHR | 0644}, "a character device"},
      {"block device", ZipEntry{"d/l", "", S_IFBLK | 0644}, "a block device"},
      {"socket", ZipEntry{"d/l", "", S_IFSOCK | 0644}, "a socket"},
      // A directory's name does not make a link one.
      {"link named as a directory", ZipLink("d/l/", "f"), "a symbolic link"},
  };
  for (const auto& c : cases) {
    fs::remove_all(target());
    base::Error err = Extract({ZipDir("d/"), ZipFile("d/f", "x"), c.entry});
    EXPECT_EQ(err.message(), "invalid archive entry '" + c.entry.name + "': " + c.want +
                                 "; only files and directories are allowed")
        << c.name;
    EXPECT_TRUE(fs::is_empty(target())) << c.name;
    // The same refusal without extracting, for archives another program unpacks.
    EXPECT_EQ(Unzip(dir_ / "a.zip", target()).Check().message(), err.message()) << c.name;
  }
  ASSERT_TRUE(WriteZip(dir_ / "good.zip", {ZipDir("d/"), ZipFile("d/f", "x")}));
  EXPECT_TRUE(Unzip(dir_ / "good.zip", target()).Check().ok());
}

// What another extractor left is checked again: only files and directories.
TEST_F(UnzipTest, CheckExtractedTreeFindsAnythingElse) {
  fs::create_directories(target() + "/a/b");
  test_support::WriteFile(target() + "/a/b/f", "x");
  EXPECT_TRUE(CheckExtractedTree(target()).ok());

  fs::create_symlink("/etc/passwd", target() + "/a/b/l");
  EXPECT_EQ(CheckExtractedTree(target()).message(),
            "'a/b/l' is a symbolic link; only files and directories are allowed");
  fs::remove(target() + "/a/b/l");
  ASSERT_EQ(::mkfifo((target() + "/a/p").c_str(), 0600), 0);
  EXPECT_EQ(CheckExtractedTree(target()).message(),
            "'a/p' is a fifo; only files and directories are allowed");
}

TEST_F(UnzipTest, ReplacesExistingFiles) {
  fs::create_directories(target() + "/d");
  test_support::WriteFile(target() + "/d/f", "old contents, longer than the new");
  ASSERT_TRUE(::chmod((target() + "/d/f").c_str(), 0600) == 0);
  base::Error err = Extract({ZipDir("d/"), ZipFile("d/f", "new", 0755)});
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFile(target() + "/d/f"), "new");
  EXPECT_EQ(PermOf(target() + "/d/f"), 0755u);
}

// Nothing in a downloaded archive may create or change anything outside the
// target directory.
TEST_F(UnzipTest, RefusesEntriesThatLeaveTheTarget) {
  const std::string outside = dir_ / "outside";
  const struct {
    std::string name;
    std::vector<ZipEntry> entries;
  } cases[] = {
      {"parent file", {ZipFile("../outside", "x")}},
      {"parent dir", {ZipDir("../outside/")}},
      {"deeper climb", {ZipDir("d/"), ZipFile("d/../../outside", "x")}},
      {"absolute", {ZipFile(outside, "x")}},
      {"absolute link", {ZipLink("l", outside)}},
      {"climbing link", {ZipDir("d/"), ZipLink("d/l", "../../outside")}},
      // Both links look inside by their text, but "t/.." leaves wherever t
      // points, which is the parent of the target.
      {"link through link", {ZipLink("t", "."), ZipLink("s", "t/..")}},
      // The link is inside, but writing through it is still refused.
      {"file through link", {ZipDir("d/"), ZipLink("l", "d"), ZipFile("l/f", "x")}},
  };
  for (const auto& c : cases) {
    fs::remove_all(target());
    fs::remove_all(outside);
    base::Error err = Extract(c.entries);
    EXPECT_FALSE(err.ok()) << c.name;
    EXPECT_TRUE(err.message().starts_with("invalid archive entry '"))
        << c.name << ": " << err.message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << c.name;
  }
  EXPECT_FALSE(fs::exists(target() + "/l/f"));
}

TEST_F(UnzipTest, DoesNotWriteThroughLinksAlreadyThere) {
  const std::string outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(target());
  fs::create_directory_symlink(outside, target() + "/d");
  base::Error err = Extract({ZipFile("d/f", "x")});
  EXPECT_EQ(err.message(),
            "invalid archive entry 'd/f': goes through the symbolic link '" + target() + "/d'");
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(UnzipTest, Failures) {
  const std::string not_zip = dir_ / "not.zip";
  test_support::WriteFile(not_zip, "plain text");
  EXPECT_EQ(Unzip("", target()).Run().message(), "zip file should not be empty");
  EXPECT_EQ(Unzip(not_zip, "").Run().message(), "target dir should not be empty");
  EXPECT_TRUE(Unzip(not_zip, target()).Run().message().starts_with("open " + not_zip + ": "));
  EXPECT_FALSE(Unzip(dir_ / "missing.zip", target()).Run().ok());

  // Parents are not made for files: the archive must list them first.
  base::Error err = Extract({ZipFile("d/f", "x")});
  EXPECT_EQ(err.message(), "open " + target() + "/d/f: no such file or directory");
  // A directory entry where a file is.
  err = Extract({ZipFile("f", "x"), ZipDir("f/")});
  EXPECT_EQ(err.message(), "mkdir " + target() + "/f: not a directory");
}

}  // namespace
}  // namespace tarsk::utils
