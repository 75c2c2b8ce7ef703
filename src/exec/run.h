// Starting programs and waiting for them.
//
//   std::string stderr_text;
//   base::Error err = exec::Run({"/usr/bin/unzip", "-q", archive}, &stderr_text);
//
// Programs are named by path (argv[0]); nothing is searched along PATH (see
// exec.h for that). The child gets this process's environment and only the
// descriptors that are not close-on-exec.
//
// Thread-safety: stateless; safe to call from any thread.
#ifndef TARSK_EXEC_RUN_H_
#define TARSK_EXEC_RUN_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace tarsk::exec {

// What a standard stream of the child is, besides a descriptor of this process.
inline constexpr int kNullDevice = -1;  // the null device
inline constexpr int kInherit = -2;     // the stream this process has

struct SpawnOptions {
  // Each a descriptor of this process, kNullDevice or kInherit.
  int stdin_fd = kNullDevice;
  int stdout_fd = kNullDevice;
  int stderr_fd = kNullDevice;
  // In a session of its own, so that it outlives this process's terminal.
  bool new_session = false;
  // "NAME=value" entries added after this process's environment.
  std::vector<std::string> extra_env = {};
};

// Starts argv[0] with `argv` and does not wait for it. Errors: "no program
// to run" for an empty argv, "fork/exec <argv[0]>: <reason>" when it cannot
// start (a missing program among them).
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits for the child `pid` to end. Ok for exit status 0; otherwise
// "exit status N", "signal: N", or "wait: <reason>" when it cannot be waited for.
base::Error Wait(pid_t pid);

// Spawn with every standard stream on the null device, then Wait. With
// `stderr_text`, what the program writes to standard error is appended there
// instead, whether it succeeds or not.
base::Error Run(const std::vector<std::string>& argv, std::string* stderr_text = nullptr);

}  // namespace tarsk::exec

#endif  // TARSK_EXEC_RUN_H_
