/*
 * Pushes a buffer out through repeated write calls, each starting at the first unsent byte, until
 * none is left or a write fails.
 */
#include "base/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace tarsk::base {

int WriteAll(int fd, std::string_view data, size_t* written) {
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return err;
}

}  // namespace tarsk::base
