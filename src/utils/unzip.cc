/*
 * Unpacks a zip archive into a target directory, refusing entries that are neither file nor
 * directory or whose name leads out of it. Run opens the archive, turns the whole entry list into
 * CheckedEntry values (cleaned path, kind and permissions) and then hands these to an Extractor in
 * archive order; Check does only the first half. Names and types are judged from the archive
 * alone, while links already present in the target are looked for as each entry is extracted.
 * CheckExtractedTree applies the same type rule to a tree on disk. The Extractor borrows the zip
 * handle and the target string, so both must outlive it.
 */
#include "utils/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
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
constexpr size_t kCopyChunk = 64 * 1024;
constexpr char kOnlyFilesAndDirectories[] = "; only files and directories are allowed";

enum class Kind { kFile, kDirectory, kOther };

struct EntryMode {
  Kind kind = Kind::kFile;
  mode_t perm = 0;
  mode_t type = 0;  // the Unix file type of a kOther entry
};

// An entry that passed the checks that need only the archive.
struct CheckedEntry {
  zip_uint64_t index = 0;
  std::string name;
  std::vector<std::string> parts;  // below the target directory
  EntryMode mode;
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

// `type` is the S_IFMT part of a mode, neither a regular file nor a directory.
std::string TypeName(mode_t type) {
  switch (type) {
    case S_IFLNK:
      return "a symbolic link";
    case S_IFIFO:
      return "a fifo";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    default: {
      char text[64];
      std::snprintf(text, sizeof(text), "an unknown file type (0%o)", static_cast<unsigned>(type));
      return text;
    }
  }
}

// Takes kind and permissions from the upper 16 bits of the attributes (a Unix mode) or the low
// ones (DOS). For 0x81A40000 made on Unix the shift gives 0100644, a file with 0644; 0xA1FF0000
// gives 0120777, a symbolic link, so the kind is kOther. If the attributes cannot be read, only a
// trailing slash decides the kind.
EntryMode ModeOf(zip_t* za, zip_uint64_t index, std::string_view name) {
  EntryMode mode;
  zip_uint8_t os = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &os, &attributes) == 0) {
    const mode_t unix_mode = attributes >> 16;
    if (os == kOsUnix || os == kOsMacOsX) {
      mode.perm = unix_mode & 0777;
      if (S_ISDIR(unix_mode)) mode.kind = Kind::kDirectory;
    } else if (os == kOsDos || os == kOsNtfs || os == kOsVfat) {
      const bool dir = (attributes & kDosDirectory) != 0;
      mode.kind = dir ? Kind::kDirectory : Kind::kFile;
      // 0x10 gives a directory with 0777, 0x01 a file with 0444, 0x20 a file with 0666; the umask
      // still applies at creation.
      mode.perm = dir ? 0777 : ((attributes & kDosReadOnly) != 0 ? 0444 : 0666);
    }
    // Whatever system the archive says it was made on: unzip programs take a
    // Unix file type in these bits from other systems too, and would make a
    // link of it.
    const mode_t type = unix_mode & S_IFMT;
    if (type != 0 && type != S_IFREG && type != S_IFDIR) {
      mode.kind = Kind::kOther;
      mode.type = type;
      return mode;
    }
  }
  // A trailing slash makes it a directory even when the attributes say regular file. Special types
  // have returned above, so a slash cannot hide one.
  if (name.ends_with('/')) mode.kind = Kind::kDirectory;
  return mode;
}

// The entry name as components below the target directory, "." and ".."
// resolved; nullopt when it is absolute or climbs out.
std::optional<std::vector<std::string>> CleanName(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  // Resolved on the text alone, without looking at the disk: "a/./b//../c" gives a, c, while
  // "a/../../b" has no part left to pop at the second ".." and is refused.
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

std::string Join(const std::string& dir, const std::vector<std::string>& parts, size_t count) {
  std::string path = dir;
  for (size_t i = 0; i < count; ++i) path += "/" + parts[i];
  return path;
}

base::Result<CheckedEntry> CheckEntry(zip_t* za, zip_uint64_t index) {
  // The raw flag asks for the stored bytes without conversion, so the name checked is the name
  // written. The pointer belongs to the archive, hence the copy into the entry.
  const char* raw_name = zip_get_name(za, index, ZIP_FL_ENC_RAW);
  if (raw_name == nullptr) return base::Error::New(zip_strerror(za));
  CheckedEntry entry{.index = index, .name = raw_name};
  std::optional<std::vector<std::string>> parts = CleanName(entry.name);
  if (!parts) return Refused(entry.name, "leads out of the target directory");
  entry.parts = std::move(*parts);
  entry.mode = ModeOf(za, index, entry.name);
  if (entry.mode.kind == Kind::kOther) {
    return Refused(entry.name, TypeName(entry.mode.type) + kOnlyFilesAndDirectories);
  }
  // Names such as "." or "a/.." clean to no parts. For a directory that means the target itself
  // and is accepted; for a file it would have File remove the target path.
  if (entry.mode.kind == Kind::kFile && entry.parts.empty()) {
    return Refused(entry.name, "names the target directory itself");
  }
  return entry;
}

// Every entry, checked; the first refusal.
base::Result<std::vector<CheckedEntry>> CheckEntries(zip_t* za) {
  std::vector<CheckedEntry> entries;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    base::Result<CheckedEntry> entry = CheckEntry(za, static_cast<zip_uint64_t>(i));
    if (!entry.ok()) return entry.error();
    entries.push_back(std::move(*entry));
  }
  return entries;
}

base::Result<std::unique_ptr<zip_t, ArchiveCloser>> OpenArchive(const std::string& path) {
  int code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> za(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (za == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = "open " + path + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    return base::Error::New(text);
  }
  return za;
}

// Creates `path` and its missing parents with `perm`, following links: the
// target directory and the directories above it are the caller's.
base::Error MkdirAllTrusted(const std::string& path, mode_t perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? base::Error() : PathError("mkdir", path, ENOTDIR);
  }
  // Trailing slashes are skipped before the parent is cut off: for "/a/b/" the last name ends at
  // 3, the slash before it is at 2, and the recursion gets "/a". There the slash is at 0, which
  // ends the recursion.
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

  base::Error Entry(const CheckedEntry& entry) {
    if (entry.mode.kind == Kind::kDirectory) {
      return Directory(entry.name, entry.parts, entry.mode.perm);
    }
    // Parents are checked but not created for a file: one that neither exists already nor came
    // from an earlier directory entry makes the open in File fail.
    if (base::Error err = CheckParents(entry.name, entry.parts); !err.ok()) return err;
    return File(entry.index, Join(target_, entry.parts, entry.parts.size()), entry.mode.perm);
  }

 private:
  // Nothing is written through a link found in the target, so it can never
  // carry an entry out of the target directory.
  base::Error CheckParents(const std::string& name, const std::vector<std::string>& parts) {
    // Stops short of the last part: File removes whatever has that name, and removing a link
    // leaves what it points to alone. A parent that does not exist passes here.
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
    // Each level is looked at with lstat, so a link to a directory is refused and not taken for
    // one. A directory that exists keeps its permissions; only new ones get perm, less the umask.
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

  // Makes a fresh file instead of overwriting the old one: perm takes effect only on creation, and
  // a program still running from the old file keeps it. A perm of 0444 does not hinder the writes,
  // since the descriptor is already open.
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
      // libzip also reports a checksum mismatch here, at the end of the data.
      if (n < 0) return base::Error::New(zip_file_strerror(data.get()));
      if (n == 0) break;
      if (int err = base::WriteAll(out.fd, std::string_view(buffer.data(), n)); err != 0) {
        return PathError("write", path, err);
      }
    }
    // Closed by hand to catch a write error that shows only at close; out.fd is set to -1 first so
    // that the destructor does not close it again.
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
  base::Result<std::unique_ptr<zip_t, ArchiveCloser>> za = OpenArchive(zip_file_);
  if (!za.ok()) return za.error();
  // All of them before the first is written: a refused archive leaves nothing.
  base::Result<std::vector<CheckedEntry>> entries = CheckEntries(za->get());
  if (!entries.ok()) return entries.error();
  Extractor extractor(za->get(), target_dir_);
  // In archive order, so a later entry of the same name replaces an earlier file. The first
  // failure stops the run and leaves what was extracted before it.
  for (const CheckedEntry& entry : *entries) {
    if (base::Error err = extractor.Entry(entry); !err.ok()) return err;
  }
  return base::Error();
}

base::Error Unzip::Check() const {
  if (zip_file_.empty()) return base::Error::New("zip file should not be empty");
  base::Result<std::unique_ptr<zip_t, ArchiveCloser>> za = OpenArchive(zip_file_);
  if (!za.ok()) return za.error();
  return CheckEntries(za->get()).error();
}

base::Error CheckExtractedTree(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // By default the iterator does not descend into links to directories, and lstat below sees the
  // link itself, so a link is reported, not followed.
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) continue;
    return base::Error::New("'" + it->path().lexically_relative(dir).string() + "' is " +
                            TypeName(st.st_mode & S_IFMT) + kOnlyFilesAndDirectories);
  }
  // A failed open or increment ends the loop with ec set; without this test a tree read only in
  // part would pass.
  if (ec) return PathError("list", dir, ec.value());
  return base::Error();
}

}  // namespace tarsk::utils
