#include "utils/upgrade_file_writer.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace tarsk::utils {

UpgradeFileWriter::WriteResult UpgradeFileWriter::Write(std::string_view bytes) {
  WriteResult result;
  while (result.written < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + result.written, bytes.size() - result.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = base::Error::New("write: " + base::files::ErrnoText(errno));
      break;
    }
    result.written += static_cast<size_t>(n);
  }
  written_.fetch_add(static_cast<int64_t>(result.written), std::memory_order_relaxed);
  return result;
}

}  // namespace tarsk::utils
