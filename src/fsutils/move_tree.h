// Moving a prepared tree over an installed one, one rename per file, so that
// a crash at any instant leaves every file whole: the old one or the new one,
// never a part (a copy over a file truncates it first).
//
// Thread-safety: stateless; callers keep others from changing either tree
// meanwhile.
#ifndef TARSK_FSUTILS_MOVE_TREE_H_
#define TARSK_FSUTILS_MOVE_TREE_H_

#include <string>

#include "base/error.h"

namespace tarsk::fsutils {

// Moves everything below `staging` to the same place below `root`; both must
// be on one file system. Directories missing under `root` are created with
// the staged one's mode. A file that replaces another keeps that one's mode
// and owner (the owner only where this process may set it); a file reached
// through a link under `root` is replaced where the link leads and the link
// kept, and is copied there when that is on another file system. Each file's
// bytes are flushed before its rename, and the touched directories after.
//
// Stops at the first failure, with what was moved until then in place.
// Errors: "list|stat|mkdir|chmod|sync|resolve <path>: <reason>",
// "rename <from> to <to>: <reason>", "rename to <dir>: <reason>" for a file
// over a directory.
base::Error MoveTreeIntoPlace(const std::string& staging, const std::string& root);

}  // namespace tarsk::fsutils

#endif  // TARSK_FSUTILS_MOVE_TREE_H_
