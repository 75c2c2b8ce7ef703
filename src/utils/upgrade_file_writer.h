// The counting writer that a release archive is downloaded through, so that
// another thread can follow the download's progress.
//
// Thread-safety: Write is called by one thread at a time; TotalWritten may be
// called from any thread at any time and never goes down.
#ifndef TARSK_UTILS_UPGRADE_FILE_WRITER_H_
#define TARSK_UTILS_UPGRADE_FILE_WRITER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tarsk::utils {

class UpgradeFileWriter {
 public:
  // Writes to the open file descriptor `fd`, which the caller keeps owning and
  // closes after the writer's last use.
  explicit UpgradeFileWriter(int fd) : fd_(fd) {}
  UpgradeFileWriter(const UpgradeFileWriter&) = delete;
  UpgradeFileWriter& operator=(const UpgradeFileWriter&) = delete;

  struct WriteResult {
    size_t written = 0;  // bytes actually written, also when `error` is set
    base::Error error;
  };

  // Writes all of `bytes` unless the file fails first, and adds the bytes that
  // reached the file to TotalWritten.
  WriteResult Write(std::string_view bytes);

  int64_t TotalWritten() const { return written_.load(std::memory_order_relaxed); }

 private:
  const int fd_;
  std::atomic<int64_t> written_{0};
};

}  // namespace tarsk::utils

#endif  // TARSK_UTILS_UPGRADE_FILE_WRITER_H_
