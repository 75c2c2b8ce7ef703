// An exclusive lock on a file, shared with other processes through flock(2).
// Every on-disk store holds one while it is open, so a second process opening
// the same store waits instead of corrupting it.
//
// The lock excludes other open file descriptions, which in practice means other
// processes; within one process share the object that holds it rather than
// locking the same file twice.
//
// Thread-safety: not thread-safe; one owner calls it at a time.
#ifndef TARSK_FSUTILS_LOCKER_H_
#define TARSK_FSUTILS_LOCKER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace tarsk::fsutils {

// Release() without an open lock file.
const base::Error& InvalidArgumentError();

class Locker {
 public:
  explicit Locker(std::string path);
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;
  // Drops the lock if it is still held.
  ~Locker();

  // One attempt. Opens (creating, mode 0666) the lock file first if needed;
  // an open error is returned. True when the lock is now held; false, without
  // an error, when another holder has it (or the attempt was interrupted or
  // ran out of descriptors: those count as "not free now").
  base::Result<bool> TryLock();

  // Retries every 100 ms until the lock is held, without a time limit. Any
  // error other than "not free now" closes the file and is returned.
  base::Error Lock();

  // Closes the lock file, which drops the lock. InvalidArgumentError() when no
  // lock file is open.
  base::Error Release();

  const std::string& path() const { return path_; }

 private:
  base::Error OpenFile();
  base::Result<bool> Attempt();

  std::string path_;
  int fd_ = -1;
};

// An exclusive lock on a directory itself (flock on the directory), held
// until the object goes or the process ends: a process that dies never leaves
// it behind.
class DirLock {
 public:
  // Locks `dir` without waiting: nullptr when another process holds it; an
  // error when the directory cannot be opened.
  static base::Result<std::unique_ptr<DirLock>> TryLock(const std::string& dir);
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_;
};

// The process holding a flock on `path`, as /proc/locks tells it; 0 when none
// holds one or the holder cannot be told.
int64_t FlockHolder(const std::string& path);

}  // namespace tarsk::fsutils

#endif  // TARSK_FSUTILS_LOCKER_H_
