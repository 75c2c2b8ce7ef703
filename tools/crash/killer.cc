#include "crash/killer.h"

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/files.h"

namespace tarsk::crash {
namespace {

using Clock = std::chrono::steady_clock;

// Whether a process of `group` named `program` runs now, and whether the
// group has any process left at all.
void Scan(pid_t group, const std::string& program, bool* found, bool* any) {
  *found = *any = false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    base::Result<std::string> stat =
        base::files::ReadFile(std::string("/proc/") + e->d_name + "/stat");
    if (!stat.ok()) continue;
    // "pid (comm) state ppid pgrp ...": the name may hold blanks and
    // parentheses, the fields after it do not.
    const size_t open = stat->find('(');
    const size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat->size()) continue;
    const char state = (*stat)[close + 2];
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat->c_str() + close + 3, "%ld %ld", &ppid, &pgrp) != 2) continue;
    if (pgrp != group || state == 'Z') continue;
    *any = true;
    if (stat->compare(open + 1, close - open - 1, program) == 0) *found = true;
  }
  ::closedir(proc);
}

}  // namespace

base::Result<KillOutcome> KillWhenRunning(const KillOptions& options) {
  KillOutcome outcome;
  const auto deadline = Clock::now() + options.limit;
  bool group_seen = false;
  while (Clock::now() < deadline) {
    bool found = false, any = false;
    Scan(options.group, options.program, &found, &any);
    // The group may not exist yet when the watch begins.
    if (!any && group_seen) return outcome;
    group_seen = group_seen || any;
    if (found) {
      outcome.seen = true;
      std::this_thread::sleep_for(options.delay);
      if (::kill(-options.group, SIGKILL) == 0) {
        outcome.killed = true;
      } else if (errno != ESRCH) {
        return base::Error::New("kill -" + std::to_string(options.group) + ": " +
                                base::files::ErrnoText(errno));
      }
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return outcome;
}

}  // namespace tarsk::crash
