#include "utils/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/write_all.h"

namespace tarsk::utils {
namespace {

// The host systems whose external attributes carry a Unix mode, and those
// that carry MS-DOS attribute bits.
constexpr uint8_t kOsUnix = ZIP_OPSYS_UNIX;
constexpr uint8_t kOsMacOsX = 19;
constexpr uint8_t kOsDos = ZIP_OPSYS_DOS;
constexpr uint8_t kOsNtfs = 11;
constexpr uint8_t kOsVfat = 14;
constexpr uint32_t kDosReadOnly = 0x01;
constexpr uint32_t kDosDirectory = 0x10;
// A link target longer than the system allows for a path is no target.
constexpr size_t kMaxLinkTarget = 4096;
constexpr size_t kCopyChunk = 64 * 1024;

enum class Kind { kFile, kDirectory, kSymlink };

struct EntryMode {
  Kind kind = Kind::kFile;
  mode_t perm = 0;
};

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

base::Error PathError(std::string_view op, const std::string& path, int err) {
  return base::Error::New(std::string(op) + " " + path + ": " + base::files::ErrnoText(err));
}

base::Error Refused(std::string_view name, std::string_view why) {
  return base::Error::New("invalid archive entry '" + std::string(name) + "': " + std::string(why));
}

EntryMode ModeOf(zip_t* za, zip_uint64_t index, std::string_view name) {
  EntryMode mode;
  zip_uint8_t os = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &os, &attributes) == 0) {
    if (os == kOsUnix || os == kOsMacOsX) {
      const mode_t unix_mode = attributes >> 16;
      mode.perm = unix_mode & 0777;
      if (S_ISDIR(unix_mode)) mode.kind = Kind::kDirectory;
      if (S_ISLNK(unix_mode)) mode.kind = Kind::kSymlink;
    } else if (os == kOsDos || os == kOsNtfs || os == kOsVfat) {
      const bool dir = (attributes & kDosDirectory) != 0;
      mode.kind = dir ? Kind::kDirectory : Kind::kFile;
      mode.perm = dir ? 0777 : ((attributes & kDosReadOnly) != 0 ? 0444 : 0666);
    }
  }
  if (name.ends_with('/')) mode.kind = Kind::kDirectory;
  return mode;
}

// The entry name as components below the target directory, "." and ".."
// resolved; nullopt when it is absolute or climbs out.
std::optional<std::vector<std::string>> CleanName(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    const size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  return parts;
}

// A link at depth `depth` below the target directory may climb only with
// leading ".." components, and no higher than the target directory. A ".."
// after a name is refused: that name may itself be a link, and climbing out
// of a link leaves wherever the link points, not where its name is.
bool LinkTargetStaysInside(std::string_view target, size_t depth) {
  if (target.empty() || target.starts_with('/') || target.find('\0') != std::string_view::npos) {
    return false;
  }
  bool climbing = true;
  while (!target.empty()) {
    const size_t slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!climbing || depth == 0) return false;
      --depth;
      continue;
    }
    climbing = false;
  }
  return true;
}

std::string Join(const std::string& dir, const std::vector<std::string>& parts, size_t count) {
  std::string path = dir;
  for (size_t i = 0; i < count; ++i) path += "/" + parts[i];
  return path;
}

// Creates `path` and its missing parents with `perm`, following links: the
// target directory and the directories above it are the caller's.
base::Error MkdirAllTrusted(const std::string& path, mode_t perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? base::Error() : PathError("mkdir", path, ENOTDIR);
  }
  const size_t end = path.find_last_not_of('/');
  const size_t slash = end == std::string::npos ? end : path.find_last_of('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = MkdirAllTrusted(path.substr(0, slash), perm); !err.ok()) return err;
  }
  if (::mkdir(path.c_str(), perm) != 0 && errno != EEXIST) return PathError("mkdir", path, errno);
  return base::Error();
}

class Extractor {
 public:
  Extractor(zip_t* za, const std::string& target) : za_(za), target_(target) {}

  base::Error Entry(zip_uint64_t index) {
    const char* raw_name = zip_get_name(za_, index, ZIP_FL_ENC_RAW);
    if (raw_name == nullptr) return base::Error::New(zip_strerror(za_));
    const std::string name = raw_name;
    std::optional<std::vector<std::string>> parts = CleanName(name);
    if (!parts) return Refused(name, "leads out of the target directory");
    const EntryMode mode = ModeOf(za_, index, name);
    if (mode.kind == Kind::kDirectory) return Directory(name, *parts, mode.perm);
    if (parts->empty()) return Refused(name, "names the target directory itself");
    if (base::Error err = CheckParents(name, *parts); !err.ok()) return err;
    const std::string path = Join(target_, *parts, parts->size());
    if (mode.kind == Kind::kSymlink) return Symlink(index, name, path, parts->size() - 1);
    return File(index, path, mode.perm);
  }

 private:
  // Nothing is written through a link, so links the archive made (or found)
  // can never carry a later entry out of the target directory.
  base::Error CheckParents(const std::string& name, const std::vector<std::string>& parts) {
    for (size_t i = 1; i < parts.size(); ++i) {
      const std::string dir = Join(target_, parts, i);
      struct stat st;
      if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return Refused(name, "goes through the symbolic link '" + dir + "'");
      }
    }
    return base::Error();
  }

  base::Error Directory(const std::string& name, const std::vector<std::string>& parts,
                        mode_t perm) {
    if (base::Error err = MkdirAllTrusted(target_, perm); !err.ok()) return err;
    for (size_t i = 1; i <= parts.size(); ++i) {
      const std::string dir = Join(target_, parts, i);
      struct stat st;
      if (::lstat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        if (S_ISLNK(st.st_mode))
          return Refused(name, "goes through the symbolic link '" + dir + "'");
        return PathError("mkdir", dir, ENOTDIR);
      }
      if (errno != ENOENT) return PathError("lstat", dir, errno);
      if (::mkdir(dir.c_str(), perm) != 0) return PathError("mkdir", dir, errno);
    }
    return base::Error();
  }

  base::Error Open(zip_uint64_t index, std::unique_ptr<zip_file_t, EntryCloser>* out) {
    out->reset(zip_fopen_index(za_, index, 0));
    if (*out == nullptr) return base::Error::New(zip_strerror(za_));
    return base::Error();
  }

  base::Error Symlink(zip_uint64_t index, const std::string& name, const std::string& path,
                      size_t depth) {
    std::unique_ptr<zip_file_t, EntryCloser> data;
    if (base::Error err = Open(index, &data); !err.ok()) return err;
    std::string target(kMaxLinkTarget + 1, '\0');
    size_t size = 0;
    while (size < target.size()) {
      zip_int64_t n = zip_fread(data.get(), target.data() + size, target.size() - size);
      if (n < 0) return base::Error::New(zip_file_strerror(data.get()));
      if (n == 0) break;
      size += static_cast<size_t>(n);
    }
    if (size > kMaxLinkTarget) return Refused(name, "link target too long");
    target.resize(size);
    if (!LinkTargetStaysInside(target, depth)) {
      return Refused(name, "link target '" + target + "' leads out of the target directory");
    }
    if (::remove(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
    if (::symlink(target.c_str(), path.c_str()) != 0) return PathError("symlink", path, errno);
    return base::Error();
  }

  base::Error File(zip_uint64_t index, const std::string& path, mode_t perm) {
    std::unique_ptr<zip_file_t, EntryCloser> data;
    if (base::Error err = Open(index, &data); !err.ok()) return err;
    if (::remove(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
    // Exclusive and without following links: the name was just freed, so
    // anything there now was put there by someone else.
    FdCloser out{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm)};
    if (out.fd < 0) return PathError("open", path, errno);
    std::vector<char> buffer(kCopyChunk);
    while (true) {
      zip_int64_t n = zip_fread(data.get(), buffer.data(), buffer.size());
      if (n < 0) return base::Error::New(zip_file_strerror(data.get()));
      if (n == 0) break;
      if (int err = base::WriteAll(out.fd, std::string_view(buffer.data(), n)); err != 0) {
        return PathError("write", path, err);
      }
    }
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) return PathError("close", path, errno);
    return base::Error();
  }

  zip_t* za_;
  const std::string& target_;
};

}  // namespace

Unzip::Unzip(std::string zip_file, std::string target_dir)
    : zip_file_(std::move(zip_file)), target_dir_(std::move(target_dir)) {}

base::Error Unzip::Run() {
  if (zip_file_.empty()) return base::Error::New("zip file should not be empty");
  if (target_dir_.empty()) return base::Error::New("target dir should not be empty");

  int code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> za(zip_open(zip_file_.c_str(), ZIP_RDONLY, &code));
  if (za == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = "open " + zip_file_ + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    return base::Error::New(text);
  }
  Extractor extractor(za.get(), target_dir_);
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (base::Error err = extractor.Entry(static_cast<zip_uint64_t>(i)); !err.ok()) return err;
  }
  return base::Error();
}

}  // namespace tarsk::utils
