/*
 * Resolves a program name to a path by testing files with stat: FindInPath walks a PATH value, and
 * LookPath runs it on $PATH and then tries the fallback directories, keeping the first search's
 * error for when these have nothing either.
 */
#include "exec/exec.h"

#include <sys/stat.h>

#include <cstdlib>

namespace tarsk::exec {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link is judged by its target. One execute bit of owner,
  // group or others is enough; whether this process may use it is not checked.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

base::Error NotFound(std::string_view name) {
  return base::Error::New("exec: '" + std::string(name) + "': executable file not found");
}

}  // namespace

base::Result<std::string> FindInPath(std::string_view name, std::string_view path_env) {
  if (name.empty()) return NotFound(name);
  if (name.find('/') != std::string_view::npos) {
    if (IsExecutableFile(std::string(name))) return std::string(name);
    return NotFound(name);
  }
  while (true) {
    const size_t colon = path_env.find(':');
    // On the last entry colon is npos and substr takes the rest. "/a::b:/c" splits into "/a", "",
    // "b" and "/c", of which the first and last are searched.
    std::string_view dir = path_env.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path_env.remove_prefix(colon + 1);
  }
  return NotFound(name);
}

base::Result<std::string> LookPath(std::string_view name,
                                   const std::vector<std::string>& fallback_dirs) {
  const char* path_env = std::getenv("PATH");
  base::Result<std::string> found = FindInPath(name, path_env == nullptr ? "" : path_env);
  if (found.ok()) return found;
  for (const std::string& dir : fallback_dirs) {
    std::string candidate = dir + "/" + std::string(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      return base::Error::New("exec: '" + candidate + "': is a directory");
    }
    return candidate;
  }
  return found.error();
}

}  // namespace tarsk::exec
