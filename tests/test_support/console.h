// Captures what the console logger prints, for tests of log output.
#ifndef TARSK_TESTS_TEST_SUPPORT_CONSOLE_H_
#define TARSK_TESTS_TEST_SUPPORT_CONSOLE_H_

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/logs.h"
#include "test_support/temp_dir.h"

namespace tarsk::test_support {

// While alive, console lines go to a file of `dir` instead of standard error.
class ConsoleCapture {
 public:
  explicit ConsoleCapture(const TempDir& dir) : path_(dir / "console.txt") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    previous_ = base::logs::SetConsoleFdForTesting(fd_);
  }
  ~ConsoleCapture() {
    base::logs::SetConsoleFdForTesting(previous_);
    ::close(fd_);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::string Text() const { return ReadFile(path_); }

 private:
  std::string path_;
  int fd_ = -1;
  int previous_ = -1;
};

}  // namespace tarsk::test_support

#endif  // TARSK_TESTS_TEST_SUPPORT_CONSOLE_H_
