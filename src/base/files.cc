/*
 * Wraps POSIX file calls so that failures come back as Error values naming the operation and the
 * path. WriteFileAtomic and RemoveWriteLeftovers share one naming scheme for temporary files, and
 * a change to it must be made in both the writer and IsTempOf. ReadOrCreateFile combines reading,
 * the existence test and the atomic write, while ProcSelfStatus parses what ReadFile returns.
 */
#include "base/files.h"
#include "base/write_all.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarsk::base::files {

bool Exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent. ReadOrCreateFile relies on this to avoid putting defaults over a
  // file it merely could not read.
  return errno != ENOENT;
}

Error Mkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return Error();
  return Error::New("mkdir " + path + ": " + ErrnoText(errno));
}

namespace {

constexpr std::string_view kTempInfix = ".tmp-";

// Whether `name` is "<base>.tmp-<pid>-<n>", a temporary name of WriteFileAtomic.
bool IsTempOf(std::string_view name, std::string_view base) {
  if (!name.starts_with(base) || !name.substr(base.size()).starts_with(kTempInfix)) return false;
  const std::string_view rest = name.substr(base.size() + kTempInfix.size());
  // For base "conf", "conf.tmp-812-0" leaves "812-0", which splits into "812" and "0" and matches.
  // "conf.tmp-812-0-1" leaves "0-1" after the first dash and is refused.
  const size_t dash = rest.find('-');
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dash != std::string_view::npos && digits(rest.substr(0, dash)) &&
         digits(rest.substr(dash + 1));
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      bool exact_mode) {
  // The pid separates processes and the counter separates writes within one. Relaxed order is
  // enough because only distinct numbers matter.
  static std::atomic<uint64_t> counter{0};
  const std::string tmp = path + std::string(kTempInfix) + std::to_string(::getpid()) + "-" +
                          std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  // O_EXCL | O_NOFOLLOW: never write through something planted at the name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error::New("open " + path + ": " + ErrnoText(errno));
  // The caller passes errno in as an argument, so it is read before close and unlink can change
  // it.
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error::New(std::string(op) + " " + path + ": " + ErrnoText(err));
  };
  // open applies the file-creation mask and fchmod does not: mode 0666 under mask 022 is created
  // as 0644 and becomes 0666 here.
  if (exact_mode && ::fchmod(fd, mode) != 0) return fail("open", errno);
  if (int err = WriteAll(fd, data); err != 0) return fail("write", err);
  // Must come before the rename; otherwise a crash could leave the final name pointing at data
  // that had not reached the disk.
  if (::fsync(fd) != 0) return fail("write", errno);
  // The fail helper is not used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error::New("write " + path + ": " + ErrnoText(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error::New("rename " + path + ": " + ErrnoText(err));
  }
  // The rename itself reaches the disk with the directory.
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

int RemoveWriteLeftovers(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened counts as having nothing to remove.
  if (d == nullptr) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    if (IsTempOf(e->d_name, base) && ::unlink((dir + "/" + e->d_name).c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("read " + path + ": " + ErrnoText(errno));
  std::string out;
  char buf[8192];
  // Reads until end of file instead of asking for the size first, because files under /proc report
  // a size of 0.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Error::New("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadOrCreateFile(const std::string& path, std::string_view default_text,
                                     mode_t mode) {
  Result<std::string> in = ReadFile(path);
  // A failed read of something that exists returns the read error; the default text is written
  // only when nothing is there.
  if (in.ok() || Exists(path)) return in;
  if (Error err = WriteFileAtomic(path, default_text, mode); !err.ok()) return err;
  return std::string(default_text);
}

int64_t ProcSelfStatus(std::string_view key) {
  Result<std::string> status = ReadFile("/proc/self/status");
  if (!status.ok()) return 0;
  for (size_t at = status->find(key); at != std::string::npos; at = status->find(key, at + 1)) {
    // Accepts the key only at the start of a line. Pass it with its colon: strtoll skips the
    // blanks that follow and stops at the unit, so "VmRSS:  5120 kB" gives 5120, whereas a
    // leftover ":" would give 0.
    if (at == 0 || (*status)[at - 1] == '\n') {
      return std::strtoll(status->c_str() + at + key.size(), nullptr, 10);
    }
  }
  return 0;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Lower case, like every other error text of the program.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace tarsk::base::files
