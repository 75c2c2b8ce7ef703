/*
 * Checks a lock built on a file, with several Locker objects on one path standing in for rivals.
 * TryLock answers at once, true for the new holder and false when another has it, and keeps errors
 * apart from a refusal. Lock waits until the holder calls Release.
 */
#include "fsutils/locker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "test_support/wait.h"

namespace tarsk::fsutils {
namespace {

class LockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "locker-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/.fs.lock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::string path_;
};

TEST_F(LockerTest, OneHolderAtATime) {
  // Both lockers live in one process, where fcntl record locks would not keep them apart.
  Locker first(path_), second(path_);
  auto locked = first.TryLock();
  ASSERT_TRUE(locked.ok());
  EXPECT_TRUE(*locked);
  EXPECT_TRUE(std::filesystem::exists(path_));

  locked = second.TryLock();
  ASSERT_TRUE(locked.ok()) << locked.error().message();
  EXPECT_FALSE(*locked);

  ASSERT_TRUE(first.Release().ok());
  EXPECT_TRUE(*second.TryLock());
  EXPECT_TRUE(second.Release().ok());
}

TEST_F(LockerTest, LockWaitsForTheHolder) {
  Locker holder(path_), waiter(path_);
  ASSERT_TRUE(*holder.TryLock());
  std::atomic<bool> got{false};
  base::Error err;
  std::thread t([&] {
    // err is written before got is set and read after the join, so it needs no lock.
    err = waiter.Lock();
    got = true;
  });
  EXPECT_FALSE(got.load());
  ASSERT_TRUE(holder.Release().ok());
  ASSERT_TRUE(test_support::WaitUntil([&] { return got.load(); }));
  t.join();
  EXPECT_TRUE(err.ok()) << err.message();
  // The waiter still holds the lock, so its former holder is refused.
  EXPECT_FALSE(*holder.TryLock());
}

TEST_F(LockerTest, Errors) {
  Locker never_opened(path_);
  EXPECT_TRUE(never_opened.Release().Is(InvalidArgumentError()));

  Locker released(path_);
  ASSERT_TRUE(*released.TryLock());
  ASSERT_TRUE(released.Release().ok());
  EXPECT_TRUE(released.Release().Is(InvalidArgumentError()));

  // The parent directory is not created for the caller; the error names the path.
  Locker nowhere(dir_ + "/missing/.fs.lock");
  auto locked = nowhere.TryLock();
  ASSERT_FALSE(locked.ok());
  EXPECT_NE(locked.error().message().find("missing/.fs.lock"), std::string::npos);
  EXPECT_FALSE(nowhere.Lock().ok());
}

}  // namespace
}  // namespace tarsk::fsutils
