/*
 * Starts programs with posix_spawn and collects their exit status with waitpid. Spawn turns
 * SpawnOptions into file actions, attributes and C arrays, and hands back a pid for the caller to
 * pass to Wait. Run joins the two and, when asked for the error text, puts a pipe between them
 * that it drains before waiting.
 */
#include "exec/run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "absl/cleanup/cleanup.h"
#include "base/files.h"

extern char** environ;

namespace tarsk::exec {
namespace {

void AddStream(posix_spawn_file_actions_t* actions, int target, int source) {
  if (source == kInherit) return;
  if (source == kNullDevice) {
    posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                     target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    return;
  }
  posix_spawn_file_actions_adddup2(actions, source, target);
}

// The result points into `texts`, which must stay alive and unchanged while it is used. The
// closing null marks the end of the array for posix_spawn.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& t : texts) pointers.push_back(const_cast<char*>(t.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return base::Error::New("no program to run");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  absl::Cleanup destroy_actions = [&] { posix_spawn_file_actions_destroy(&actions); };
  AddStream(&actions, STDIN_FILENO, options.stdin_fd);
  AddStream(&actions, STDOUT_FILENO, options.stdout_fd);
  AddStream(&actions, STDERR_FILENO, options.stderr_fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  absl::Cleanup destroy_attr = [&] { posix_spawnattr_destroy(&attr); };
  if (options.new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::vector<std::string> env;
  std::vector<char*> envp;
  if (!options.extra_env.empty()) {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), options.extra_env.begin(), options.extra_env.end());
    // env has to be complete before this call, since growing it later could move the strings envp
    // points to.
    envp = Pointers(env);
  }
  std::vector<char*> args = Pointers(argv);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(),
                               envp.empty() ? environ : envp.data());
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return base::Error::New("fork/exec " + argv[0] + ": " + base::files::ErrnoText(rc));
  return pid;
}

base::Error Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Error::New("wait: " + base::files::ErrnoText(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return base::Error();
    return base::Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  // waitpid was called without WUNTRACED or WCONTINUED, so a child that did not exit was ended by
  // a signal.
  return base::Error::New("signal: " + std::to_string(WTERMSIG(status)));
}

base::Error Run(const std::vector<std::string>& argv, std::string* stderr_text) {
  if (stderr_text == nullptr) {
    base::Result<pid_t> pid = Spawn(argv);
    return pid.ok() ? Wait(*pid) : pid.error();
  }
  int pipe_fds[2];
  // Close-on-exec keeps both original pipe descriptors out of the program; the dup2 copy that
  // becomes its standard error stays open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return base::Error::New("pipe: " + base::files::ErrnoText(errno));
  }
  // This process's write end is closed right after the spawn, as read would otherwise never report
  // end of file.
  base::Result<pid_t> pid = Spawn(argv, {.stderr_fd = pipe_fds[1]});
  ::close(pipe_fds[1]);
  if (!pid.ok()) {
    ::close(pipe_fds[0]);
    return pid.error();
  }
  char buffer[4096];
  // Drained before Wait: a child that fills the pipe blocks until someone reads, so waiting first
  // could hang both.
  while (true) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    stderr_text->append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  return Wait(*pid);
}

}  // namespace tarsk::exec
