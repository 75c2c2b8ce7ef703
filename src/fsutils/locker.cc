#include "fsutils/locker.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return ErrnoError("close", path_, errno);
  return {};
}

}  // namespace tarsk::fsutils
