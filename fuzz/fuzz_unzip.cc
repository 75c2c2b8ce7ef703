// The self-upgrade's archive extractor on downloaded bytes. Whatever the
// archive holds, extraction must stay inside its target directory (nothing
// may appear beside it) and leave regular files and directories only: no
// link at all, wherever it would lead, and no fifo or device.
//
// An input that starts like a ZIP file ("PK") is the archive itself. Any other
// input is read as a list of entries (kind, mode, name, contents) and built
// into an archive first: mutating raw archives rarely yields new names or link
// targets, since stored contents are checksummed, and it is the names and
// links that decide where extraction writes.
#include <fuzzer/FuzzedDataProvider.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "utils/unzip.h"

namespace {

namespace fs = std::filesystem;

constexpr char kArchive[] = "in.zip";
// The target sits a few levels down, so that an entry climbing out by up to
// that many levels still lands in the temporary directory, where it is seen.
constexpr const char* kTargetPath[] = {"1", "2", "3", "out"};
// Small archives can expand a thousandfold and more; bound every file written,
// so an archive that merely expands well costs milliseconds, not gigabytes.
// Writes past the bound fail with EFBIG, which the extractor reports as an error.
constexpr rlim_t kMaxFileBytes = 1 << 20;

std::string base_dir;

bool WriteAll(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Builds the archive an entry list describes; false when libzip fails on the
// archive as a whole (single entries it refuses are left out).
bool BuildArchive(const std::string& path, const uint8_t* data, size_t size) {
  constexpr int kMaxEntries = 16;
  constexpr mode_t kTypes[] = {S_IFREG, S_IFDIR, S_IFLNK, S_IFIFO};
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) return false;
  FuzzedDataProvider in(data, size);
  std::vector<std::string> contents;  // libzip reads the buffers at zip_close
  contents.reserve(kMaxEntries);
  for (int i = 0; i < kMaxEntries && in.remaining_bytes() > 0; ++i) {
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    const mode_t perm = in.ConsumeIntegral<uint16_t>() & 0777;
    const std::string name = in.ConsumeRandomLengthString(64);
    contents.push_back(in.ConsumeRandomLengthString(64));
    const std::string& body = contents.back();
    zip_source_t* source = zip_source_buffer(za, body.data(), body.size(), 0);
    if (source == nullptr) continue;
    const zip_int64_t index = zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_RAW);
    if (index < 0) {
      zip_source_free(source);
      continue;
    }
    // Stored: setting up a deflate stream per entry would cost more than the
    // whole extraction (raw archives cover the compressed paths).
    zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    // Low bits: the type of a Unix mode; bit 2: MS-DOS attributes instead.
    if ((kind & 4) != 0) {
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_DOS,
                                       static_cast<zip_uint32_t>(perm & 0xff));
    } else {
      const mode_t mode = kTypes[kind & 3] | perm;
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(mode) << 16);
    }
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    return false;
  }
  return true;
}

// Entries may carry any permission bits, including none; open every directory
// up before it is listed or removed.
void MakeRemovable(const fs::path& dir) {
  ::chmod(dir.c_str(), 0700);
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    if (e.is_directory(ec) && !e.is_symlink(ec)) MakeRemovable(e.path());
  }
}

// Extraction makes regular files and directories only: a link (wherever it
// leads), a fifo or a device under `dir` is a fault.
void CheckOnlyFilesAndDirectories(const fs::path& dir) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    const fs::file_type type = e.symlink_status(ec).type();
    if (type == fs::file_type::directory) {
      CheckOnlyFilesAndDirectories(e.path());
    } else if (type != fs::file_type::regular) {
      std::fprintf(stderr, "extraction left %s, which is %s\n", e.path().c_str(),
                   type == fs::file_type::symlink ? "a link" : "neither a file nor a directory");
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{kMaxFileBytes, kMaxFileBytes};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // Every input makes and removes a small tree; on a disk-backed /tmp that
  // waits on the file system far longer than the extraction itself takes.
  if (::access("/dev/shm", W_OK | X_OK) == 0) {
    base_dir = "/dev/shm";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    base_dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string pattern = base_dir + "/fuzz_unzip.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  // Canonical, so that the paths compared below are the real ones.
  const fs::path dir = fs::canonical(pattern);
  const fs::path archive = dir / kArchive;
  fs::path target = dir;
  for (const char* part : kTargetPath) target /= part;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) {
    std::fprintf(stderr, "set-up in %s failed\n", dir.c_str());
    std::abort();
  }
  if (size >= 2 && data[0] == 'P' && data[1] == 'K') {
    if (!WriteAll(archive, data, size)) {
      std::perror("write archive");
      std::abort();
    }
  } else if (!BuildArchive(archive, data, size)) {
    fs::remove_all(dir, ec);
    return 0;
  }

  (void)tarsk::utils::Unzip(archive, target).Run();

  // Each level holds exactly the next one (the top also the archive).
  fs::path level = dir;
  for (const char* part : kTargetPath) {
    for (const fs::directory_entry& e : fs::directory_iterator(level, ec)) {
      const std::string name = e.path().filename();
      if (name != part && !(level == dir && name == kArchive)) {
        std::fprintf(stderr, "extraction wrote outside its target: %s\n", e.path().c_str());
        __builtin_trap();
      }
    }
    if (fs::is_symlink(fs::symlink_status(level / part, ec))) {
      std::fprintf(stderr, "extraction replaced %s\n", (level / part).c_str());
      __builtin_trap();
    }
    level /= part;
  }
  if (fs::is_directory(fs::symlink_status(target, ec))) {
    MakeRemovable(target);
    CheckOnlyFilesAndDirectories(target);
  }
  fs::remove_all(dir, ec);
  if (ec) {
    std::fprintf(stderr, "cleanup of %s failed: %s\n", dir.c_str(), ec.message().c_str());
    std::abort();
  }
  return 0;
}
