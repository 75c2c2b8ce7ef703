// The crash driver's killer for steps too short to hit by a delay measured
// in advance: it watches a process group for a program (the upgrade's cp) and
// kills the whole group a random moment after that program starts.
//
// Thread-safety: a blocking function.
#ifndef TARSK_TOOLS_CRASH_KILLER_H_
#define TARSK_TOOLS_CRASH_KILLER_H_

#include <sys/types.h>

#include <chrono>
#include <string>

#include "base/error.h"

namespace tarsk::crash {

struct KillOptions {
  pid_t group = 0;
  std::string program;  // the process name (comm) to wait for
  std::chrono::microseconds delay{0};  // after it was first seen
  std::chrono::milliseconds limit{30000};  // waiting for it
};

struct KillOutcome {
  bool seen = false;  // false: the group ended or the limit passed first
  bool killed = false;
};

// Polls the group's processes until `program` runs in it, waits `delay` and
// sends SIGKILL to the group.
base::Result<KillOutcome> KillWhenRunning(const KillOptions& options);

}  // namespace tarsk::crash

#endif  // TARSK_TOOLS_CRASH_KILLER_H_
