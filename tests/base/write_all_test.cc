#include "base/write_all.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

namespace tarsk::base {
namespace {

void Ignore(int) {}

// A pipe holds far less than the buffer, so the writer blocks, and signals
// without SA_RESTART break its writes off: some short, some with EINTR.
TEST(WriteAllTest, GoesOnAfterShortAndInterruptedWrites) {
  struct sigaction action = {}, old = {};
  action.sa_handler = Ignore;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);

  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7919 % 251);
  std::atomic<bool> done{false};
  int err = -1;
  size_t written = 0;
  std::thread writer([&] {
    err = WriteAll(fds[1], data, &written);
    done = true;
  });
  const pthread_t writer_id = writer.native_handle();
  std::string got;
  char buffer[4096];
  while (got.size() < data.size()) {
    if (!done) ::pthread_kill(writer_id, SIGUSR1);
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<size_t>(n));
  }
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(written, data.size());
  EXPECT_TRUE(got == data);
}

TEST(WriteAllTest, ReportsTheFailedWrite) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  size_t written = 99;
  EXPECT_EQ(WriteAll(fd, "text", &written), EBADF);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(WriteAll(fd, ""), 0);
  ::close(fd);
}

}  // namespace
}  // namespace tarsk::base
