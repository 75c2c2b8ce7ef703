// The built-in ZIP extractor, used for release archives when no `unzip`
// program is installed.
//
// Entries are extracted in archive order: directories (with their missing
// parents) and files with the entry's permission bits, symbolic links as
// links. An archive must list each directory before the entries inside it.
//
// Archives are downloaded, so nothing in one may reach outside the target
// directory: an entry whose name is empty or absolute, climbs out through
// "..", or would be written through a symbolic link is refused, and so is a
// link whose target is absolute or climbs out of the target directory. A
// refused entry ends the extraction with an error; entries before it stay.
//
// Thread-safety: an Unzip is used by one thread.
#ifndef TARSK_UTILS_UNZIP_H_
#define TARSK_UTILS_UNZIP_H_

#include <string>

#include "base/error.h"

namespace tarsk::utils {

class Unzip {
 public:
  Unzip(std::string zip_file, std::string target_dir);

  // Extracts the archive into the target directory, which must exist unless
  // the archive's first entries are directories.
  base::Error Run();

 private:
  std::string zip_file_;
  std::string target_dir_;
};

}  // namespace tarsk::utils

#endif  // TARSK_UTILS_UNZIP_H_
