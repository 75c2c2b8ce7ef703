/*
 * Takes exclusive flock(2) locks, on a lock file through Locker and on a directory through
 * DirLock, and finds a holder's pid in /proc/locks. Locker keeps one descriptor in fd_, where -1
 * means closed: OpenFile fills it, Attempt makes a single non-blocking try on it, and TryLock and
 * Lock combine the two. The lock lives as long as the descriptor, so Release and the destructor
 * drop it by closing. A DirLock object exists only with its lock held, so it needs no unlocked
 * state.
 */
#include "fsutils/locker.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "base/files.h"

namespace tarsk::fsutils {

namespace {

constexpr auto kRetryInterval = std::chrono::milliseconds(100);

base::Error ErrnoError(const char* op, const std::string& path, int err) {
  return base::Error::New(std::string(op) + " " + path + ": " + base::files::ErrnoText(err));
}

// Errors after which the lock may well be free on a later attempt.
bool IsRetryable(int err) {
  switch (err) {
    case EINTR:
    case EWOULDBLOCK:
    case ENFILE:
    case EMFILE:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

const base::Error& InvalidArgumentError() {
  static const base::Error* const kError = new base::Error(base::Error::New("invalid argument"));
  return *kError;
}

Locker::Locker(std::string path) : path_(std::move(path)) {}

Locker::~Locker() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error Locker::OpenFile() {
  // A descriptor kept from an earlier TryLock that found the lock taken is used again.
  if (fd_ >= 0) return {};
  // Close-on-exec: a child started by this process must not keep the store locked
  // after we exit.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return ErrnoError("open", path_, errno);
  fd_ = fd;
  return {};
}

base::Result<bool> Locker::Attempt() {
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
  const int err = errno;
  if (IsRetryable(err)) return false;
  return ErrnoError("flock", path_, err);
}

base::Result<bool> Locker::TryLock() {
  if (base::Error err = OpenFile(); !err.ok()) return err;
  return Attempt();
}

base::Error Locker::Lock() {
  if (base::Error err = OpenFile(); !err.ok()) return err;
  while (true) {
    base::Result<bool> locked = Attempt();
    // Closing and resetting fd_ lets a later call open the file afresh.
    if (!locked.ok()) {
      ::close(fd_);
      fd_ = -1;
      return locked.error();
    }
    if (*locked) return {};
    std::this_thread::sleep_for(kRetryInterval);
  }
}

base::Error Locker::Release() {
  if (fd_ < 0) return InvalidArgumentError();
  // fd_ is cleared before the close, so that even after a failed close the destructor does not
  // close the same number again.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return ErrnoError("close", path_, errno);
  return {};
}

base::Result<std::unique_ptr<DirLock>> DirLock::TryLock(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", dir, errno);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    // An interrupted call says nothing about the lock, so it is repeated at once; Locker counts
    // EINTR as not held instead.
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unique_ptr<DirLock>();
    return ErrnoError("flock", dir, err);
  }
  return std::unique_ptr<DirLock>(new DirLock(fd));
}

DirLock::~DirLock() { ::close(fd_); }

int64_t FlockHolder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Lines read "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF", the device
  // numbers in hex; waiting lockers are marked "->".
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string ordinal, kind, mode, access, pid, where;
    // A waiting entry has "->" as its second field, so this test drops it and only holders go on.
    if (!(fields >> ordinal >> kind) || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> where)) continue;
    unsigned major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    // "fd:01:5678" gives major 253, minor 1 and inode 5678. All three must match, since inode
    // numbers are unique only within one file system.
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_no, &minor_no, &inode) != 3) continue;
    if (major_no == major(st.st_dev) && minor_no == minor(st.st_dev) && inode == st.st_ino) {
      return std::atoll(pid.c_str());
    }
  }
  return 0;
}

}  // namespace tarsk::fsutils
