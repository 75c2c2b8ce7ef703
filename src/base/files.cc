#include "base/files.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tarsk::base::files {

bool Exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Error Mkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return Error();
  return Error::New("mkdir " + path + ": " + ErrnoText(errno));
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Lower case, like every other error text of the program.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace tarsk::base::files
