// The built-in ZIP extractor, used for release archives when no `unzip`
// program is installed, and the checks that keep any extractor's output to
// what a release may hold.
//
// An archive may hold regular files and directories only. A symbolic link is
// refused, wherever it points: the tree is installed over the node's root and
// the node writes files there as root, so a link would carry those writes
// wherever it leads. Fifos, devices and sockets are no release's files either.
//
// Entries are extracted in archive order: directories (with their missing
// parents) and files with the entry's permission bits. An archive must list
// each directory before the entries inside it.
//
// Archives are downloaded, so nothing in one may reach outside the target
// directory: an entry whose name is empty or absolute, climbs out through
// "..", or would be written through a symbolic link already in the target is
// refused. Every entry's name and kind are checked before anything is
// written, so such an archive leaves nothing behind; a failure while writing
// ends the extraction, and the entries before it stay.
//
// Refusals read "invalid archive entry '<name>': <why>", for example
// "invalid archive entry 'a/l': a symbolic link; only files and directories
// are allowed".
//
// Thread-safety: an Unzip is used by one thread; CheckExtractedTree is
// stateless.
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

  // The refusals of Run that need only the archive (names and kinds), without
  // writing anything: for an archive another program will unpack.
  base::Error Check() const;

 private:
  std::string zip_file_;
  std::string target_dir_;
};

// Walks `dir` without following links and fails at the first thing below it
// that is neither a regular file nor a directory, naming it relative to
// `dir`: "'a/l' is a symbolic link; only files and directories are allowed".
// A second line behind Check, for what another extractor made of an archive.
base::Error CheckExtractedTree(const std::string& dir);

}  // namespace tarsk::utils

#endif  // TARSK_UTILS_UNZIP_H_
