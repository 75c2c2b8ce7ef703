#include "base/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_support/temp_dir.h"

namespace tarsk::base::files {
namespace {

using test_support::ReadFile;
using test_support::TempDir;

// Lowers the process's file size limit while alive, so writes past it fail.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

size_t EntriesIn(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteFileAtomicTest, ReplacesWholeOrNotAtAll) {
  TempDir dir;
  const std::string path = dir / "state.json";
  const mode_t mask = ::umask(022);

  ASSERT_TRUE(WriteFileAtomic(path, "first", 0666).ok());
  EXPECT_EQ(ReadFile(path), "first");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // subject to the mask

  ASSERT_TRUE(WriteFileAtomic(path, "second, longer", 0755, /*exact_mode=*/true).ok());
  EXPECT_EQ(ReadFile(path), "second, longer");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ::umask(mask);

  {
    // A write that cannot finish (here: over the file size limit) leaves
    // the old content and no temporary file behind.
    FileSizeLimit limit(4);
    Error err = WriteFileAtomic(path, "third, too long for the limit", 0666);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), "write " + path + ": file too large");
  }
  EXPECT_EQ(ReadFile(path), "second, longer");
  EXPECT_EQ(EntriesIn(dir.path()), 1u);

  Error missing = WriteFileAtomic(dir / "no/such/dir", "x", 0666);
  EXPECT_EQ(missing.message(), "open " + dir / "no/such/dir" + ": no such file or directory");
}

// A missing settings file is written with its defaults once; an existing one
// is read as it stands, and one that cannot be read is an error, not rewritten.
TEST(ReadOrCreateFileTest, WritesDefaultsOnlyWhenMissing) {
  TempDir dir;
  const std::string path = dir.Sub("s.yaml");
  auto first = ReadOrCreateFile(path, "a: 1\n", 0644);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, "a: 1\n");
  EXPECT_EQ(ReadFile(path), "a: 1\n");

  ASSERT_TRUE(WriteFileAtomic(path, "a: 2\n", 0644).ok());
  EXPECT_EQ(ReadOrCreateFile(path, "a: 1\n", 0644).value(), "a: 2\n");

  const std::string unreadable = dir.Sub("d");
  ASSERT_TRUE(Mkdir(unreadable).ok());
  auto err = ReadOrCreateFile(unreadable, "a: 1\n", 0644);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "read " + unreadable + ": is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(unreadable));
}

}  // namespace
}  // namespace tarsk::base::files
