// Builds ZIP archives for tests, entry by entry in the given order, with Unix
// modes (type and permission bits) as a Unix zip tool records them. Names are
// stored exactly as given, hostile ones included.
#ifndef TARSK_TESTS_TEST_SUPPORT_ZIP_WRITER_H_
#define TARSK_TESTS_TEST_SUPPORT_ZIP_WRITER_H_

#include <sys/stat.h>
#include <zip.h>

#include <string>
#include <vector>

namespace tarsk::test_support {

struct ZipEntry {
  std::string name;
  std::string data;  // file contents, or a link's target
  mode_t mode = S_IFREG | 0644;
};

inline ZipEntry ZipDir(std::string name, mode_t perm = 0755) {
  return {std::move(name), "", S_IFDIR | perm};
}
inline ZipEntry ZipFile(std::string name, std::string data, mode_t perm = 0644) {
  return {std::move(name), std::move(data), S_IFREG | perm};
}
inline ZipEntry ZipLink(std::string name, std::string target) {
  return {std::move(name), std::move(target), S_IFLNK | 0777};
}

// Writes `entries` into a new archive at `path`; false when libzip fails.
inline bool WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) return false;
  for (const ZipEntry& e : entries) {
    zip_int64_t index;
    if (S_ISDIR(e.mode)) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      index = source == nullptr ? -1 : zip_file_add(za, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (source != nullptr && index < 0) zip_source_free(source);
    }
    if (index < 0 ||
        zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(e.mode) << 16) != 0) {
      zip_discard(za);
      return false;
    }
  }
  return zip_close(za) == 0;
}

}  // namespace tarsk::test_support

#endif  // TARSK_TESTS_TEST_SUPPORT_ZIP_WRITER_H_
