/*
 * Installs a staged tree over a live one by renaming its files one at a time. The staged paths are
 * listed in full first, so that no rename changes a directory still being iterated. Each entry is
 * then compared with what stands at its target: directories are created or reused, other entries
 * are renamed over. Parents of changed names gather in touched_dirs and are synced once each at
 * the end. Staged directories stay behind, as do files that had to be copied.
 */
#include "fsutils/move_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <vector>

#include "base/files.h"

namespace tarsk::fsutils {
namespace {

namespace fs = std::filesystem;

base::Error Failed(const std::string& what, int err) {
  return base::Error::New(what + ": " + base::files::ErrnoText(err));
}

}  // namespace

base::Error MoveTreeIntoPlace(const std::string& staging, const std::string& root) {
  std::error_code ec;
  std::vector<fs::path> paths;  // each directory before what it holds
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end;
       it.increment(ec)) {
    paths.push_back(it->path());
  }
  if (ec) return base::Error::New("list " + staging + ": " + ec.message());
  std::set<std::string> touched_dirs;
  for (const fs::path& from : paths) {
    // With staging /s and root /r, /s/bin/x is bin/x relative to staging and goes to /r/bin/x.
    const fs::path to = fs::path(root) / from.lexically_relative(staging);
    struct stat src, dst;
    if (::lstat(from.c_str(), &src) != 0) return Failed("stat " + from.string(), errno);
    // lstat shows a link at the target as a link instead of following it. dst holds data only when
    // this is true.
    const bool replaces = ::lstat(to.c_str(), &dst) == 0;
    if (S_ISDIR(src.st_mode)) {
      if (!replaces) {
        if (::mkdir(to.c_str(), src.st_mode & 07777) != 0) {
          return Failed("mkdir " + to.string(), errno);
        }
        touched_dirs.insert(to.parent_path());
      } else if (!S_ISDIR(dst.st_mode)) {
        return Failed("mkdir " + to.string(), EEXIST);
      }
      continue;
    }
    if (replaces && S_ISDIR(dst.st_mode)) return Failed("rename to " + to.string(), EISDIR);
    fs::path place = to;
    // A rename onto a link would replace the link itself, so a regular file goes to the resolved
    // path. dst is read again there, so that mode and owner come from the real file.
    if (replaces && S_ISREG(src.st_mode) && S_ISLNK(dst.st_mode)) {
      place = fs::canonical(to, ec);
      if (ec || ::lstat(place.c_str(), &dst) != 0) {
        return base::Error::New("resolve " + to.string() + ": " +
                                (ec ? ec.message() : base::files::ErrnoText(errno)));
      }
    }
    if (S_ISREG(src.st_mode)) {
      // The bytes reach the disk before the name does.
      const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        return Failed("sync " + from.string(), err);
      }
      ::close(fd);
      if (replaces && S_ISREG(dst.st_mode)) {
        (void)::lchown(from.c_str(), dst.st_uid, dst.st_gid);  // only root may, as with cp
        // The mode is set after the owner, because a change of owner can clear the setuid and
        // setgid bits.
        if (::chmod(from.c_str(), dst.st_mode & 07777) != 0) {
          return Failed("chmod " + from.string(), errno);
        }
      }
    }
    if (::rename(from.c_str(), place.c_str()) != 0) {
      // Saved at once, since the copy below may overwrite errno.
      const int err = errno;
      // No rename reaches a link's target on another file system.
      if (err != EXDEV || place == to ||
          !fs::copy_file(from, place, fs::copy_options::overwrite_existing, ec)) {
        return Failed("rename " + from.string() + " to " + place.string(),
                      err != EXDEV ? err : ec.value());
      }
    }
    touched_dirs.insert(place.parent_path());
  }
  // Best effort: the files are already in place, so a directory that cannot be opened or synced
  // does not fail the move.
  for (const std::string& dir : touched_dirs) {
    if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  return base::Error();
}

}  // namespace tarsk::fsutils
