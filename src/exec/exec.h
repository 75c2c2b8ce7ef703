// Finding programs to run.
//
// Thread-safety: stateless; safe to call from any thread.
#ifndef TARSK_EXEC_EXEC_H_
#define TARSK_EXEC_EXEC_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarsk::exec {

// Where LookPath looks when the PATH search finds nothing, in this order.
inline const std::vector<std::string>& DefaultFallbackDirs() {
  static const auto* dirs =
      new std::vector<std::string>{"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"};
  return *dirs;
}

// The executable `name` along the directories of `path_env` (a PATH value).
// A name with a "/" is checked as it is. Relative PATH entries (an empty one
// means ".") are skipped, so a program is never picked up from whatever the
// current directory happens to be.
base::Result<std::string> FindInPath(std::string_view name, std::string_view path_env);

// FindInPath along $PATH; failing that, the first of `fallback_dirs` + "/" +
// name at which something exists decides: a directory gives the error
// "is a directory", anything else that path, executable or not. Nothing at
// any of them gives "executable file not found".
base::Result<std::string> LookPath(
    std::string_view name, const std::vector<std::string>& fallback_dirs = DefaultFallbackDirs());

}  // namespace tarsk::exec

#endif  // TARSK_EXEC_EXEC_H_
