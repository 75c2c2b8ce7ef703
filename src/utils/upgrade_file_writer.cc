/*
 * Writes bytes to a descriptor and adds what arrived to an atomic count, even after a failure.
 */
#include "utils/upgrade_file_writer.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/write_all.h"

namespace tarsk::utils {

UpgradeFileWriter::WriteResult UpgradeFileWriter::Write(std::string_view bytes) {
  WriteResult result;
  if (int err = base::WriteAll(fd_, bytes, &result.written); err != 0) {
    result.error = base::Error::New("write: " + base::files::ErrnoText(err));
  }
  // Relaxed order suffices, as this count guards no other data.
  written_.fetch_add(static_cast<int64_t>(result.written), std::memory_order_relaxed);
  return result;
}

}  // namespace tarsk::utils
