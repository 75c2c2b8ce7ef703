/*
 * Runs real child processes to check how their end and output are reported. Run waits for the
 * program and turns its exit status, signal or failed start into an error text, empty on success.
 * Spawn returns the pid at once, so the caller must drain the pipe and then call Wait.
 */
#include "exec/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "base/files.h"

namespace tarsk::exec {
namespace {

TEST(RunTest, StatusAndStandardError) {
  struct Case {
    std::vector<std::string> argv;
    std::string want_error;  // "" for ok
    std::string want_stderr;
  } cases[] = {
      {{"/bin/sh", "-c", "echo quiet"}, "", ""},
      {{"/bin/sh", "-c", "echo first >&2; echo second >&2"}, "", "first\nsecond\n"},
      {{"/bin/sh", "-c", "echo broken >&2; exit 3"}, "exit status 3", "broken\n"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, "signal: 15", ""},
      {{"/nonexistent/tarsk-run-test"},
       "fork/exec /nonexistent/tarsk-run-test: " + base::files::ErrnoText(ENOENT), ""},
      {{}, "no program to run", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv.back());
    std::string stderr_text;
    EXPECT_EQ(exec::Run(c.argv, &stderr_text).message(), c.want_error);
    EXPECT_EQ(stderr_text, c.want_stderr);
    // Without a place for it, standard error goes nowhere; the status is the same.
    EXPECT_EQ(exec::Run(c.argv).message(), c.want_error);
  }
}

std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[256];
  // Zero from read is end of file and a negative value an error; both end the loop.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

TEST(SpawnTest, StreamsEnvironmentAndSession) {
  int out[2];
  // O_CLOEXEC keeps the child from inheriting stray copies of the pipe ends.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Field 6 of /proc/PID/stat is the session: its own pid in a new session.
  base::Result<pid_t> pid = Spawn(
      {"/bin/sh", "-c", "echo \"$TARSK_RUN_TEST\"; cut -d' ' -f1,6 /proc/$$/stat"},
      {.stdout_fd = out[1], .new_session = true, .extra_env = {"TARSK_RUN_TEST=given"}});
  ::close(out[1]);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  // The parent's write end has to be closed by now, or end of file would never come. Reading
  // before Wait also keeps a child from blocking on a full pipe.
  const std::string text = ReadToEnd(out[0]);
  ::close(out[0]);
  EXPECT_TRUE(Wait(*pid).ok());
  std::ostringstream want;
  want << "given\n" << *pid << " " << *pid << "\n";
  EXPECT_EQ(text, want.str());
}

TEST(SpawnTest, WaitOfNoChildFails) {
  // A process is never its own child, so the wait fails with ECHILD.
  EXPECT_EQ(Wait(::getpid()).message(), "wait: " + base::files::ErrnoText(ECHILD));
}

}  // namespace
}  // namespace tarsk::exec
