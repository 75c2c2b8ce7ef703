// Small file-system helpers.
//
// Thread-safety: stateless; safe to call from any thread.
#ifndef TARSK_BASE_FILES_H_
#define TARSK_BASE_FILES_H_

#include <sys/types.h>

#include <cstdint>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarsk::base::files {

// True unless the file system reports that nothing is at `path` (a dangling
// symbolic link counts as nothing). Other failures, such as a refused search
// permission, count as existing.
bool Exists(const std::string& path);

// Creates the one directory `path` (its parent must exist) with `mode`,
// subject to the file-creation mask. An existing path is an error.
Error Mkdir(const std::string& path, mode_t mode = 0777);

// Replaces the file at `path` with `data` so that a crash at any instant
// leaves either the old content or the new one, never a mix or an empty file:
// the data goes to a temporary file in the same directory, is flushed to disk
// and renamed over `path`. The result is always a new file (a link at `path`
// is replaced, not followed; the old file's owner and mode are not carried
// over) with `mode` subject to the file-creation mask, or exactly `mode` when
// `exact_mode`. Errors name `path`: "open|write|rename <path>: <reason>".
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      bool exact_mode = false);

// Removes the temporary files that WriteFileAtomic for `path` leaves beside
// it when the process dies before the rename. Only for a caller that knows no
// other process writes `path` now. Returns how many it removed.
int RemoveWriteLeftovers(const std::string& path);

// The whole content of the file at `path`; "read <path>: <reason>" when it
// cannot be read.
Result<std::string> ReadFile(const std::string& path);

// The content of the settings file at `path`; when nothing is there, writes
// `default_text` to it first (WriteFileAtomic, `mode`) and returns that. Read
// and write errors as ReadFile's and WriteFileAtomic's.
Result<std::string> ReadOrCreateFile(const std::string& path, std::string_view default_text,
                                     mode_t mode);

// A number of /proc/self/status ("Threads:", "VmRSS:" in KiB); 0 when the
// key is missing.
int64_t ProcSelfStatus(std::string_view key);

// The text of errno value `err`, as the file-system errors of this program
// show it.
std::string ErrnoText(int err);

}  // namespace tarsk::base::files

#endif  // TARSK_BASE_FILES_H_
