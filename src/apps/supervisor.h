// Who supervises a node process: systemd, through the unit it runs in, or
// nobody. Under systemd, the unit owns the process: a stop or restart of a
// node that a unit runs must go through systemd (its Restart= policy would
// otherwise start the node again, or a stop job of ours would cancel the
// unit's own restart), and a command that the unit itself runs (its
// ExecStop) must never ask systemd for another job on it.
//
// Thread-safety: stateless.
#ifndef TARSK_APPS_SUPERVISOR_H_
#define TARSK_APPS_SUPERVISOR_H_

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tarsk::apps {

// The systemd service unit ("tarsk-index.service") whose control group holds
// process `pid`; empty when none does, or the process is gone.
std::string ServiceUnitOf(pid_t pid);

// The same, read from the text of /proc/PID/cgroup (either cgroup version).
std::string ServiceUnitInCgroups(std::string_view cgroup_text);

}  // namespace tarsk::apps

#endif  // TARSK_APPS_SUPERVISOR_H_
