// The commands that control or inspect a node running on this machine: start,
// stop, restart, status, top and gc. They talk to the node over its control
// socket and run no node machinery of their own; every one reports in its
// output and never through an exit status.
#ifndef TARSK_APPS_SERVICE_CONTROL_H_
#define TARSK_APPS_SERVICE_CONTROL_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"

namespace tarsk::nodes {
class Sock;
}

namespace tarsk::apps {

struct ServiceControlOptions {
  std::string product = "Tembrel-Index";
  // The node's root: its lock tells whether a node runs, its run log why a
  // node ended at start.
  std::string root;
  // How long start waits for the node to serve before it says so anyway.
  absl::Duration wait_limit = absl::Seconds(15);
  // How long stop waits for the node to end before it reports the stop.
  absl::Duration stop_limit = absl::Seconds(60);
  // Links made by start; a test points them into a temporary directory.
  std::string bin_link = "/usr/bin/tarsk-index";
  std::string log_link = "/var/log/tarsk-index.log";
  // Create the links' directories when missing (links under a prefix).
  bool make_link_dirs = false;
  // The systemd service unit that runs a process (ServiceUnitOf); empty:
  // none does. A node a unit runs is stopped and restarted through systemd.
  std::function<std::string(pid_t)> unit_of;
  // Runs systemctl with these arguments to its end (empty: systemd does not
  // run this machine, or systemctl is missing).
  std::function<base::Error(const std::vector<std::string>&)> systemctl;
  // Whether `path` (the bin link) belongs to an installed package.
  std::function<bool(const std::string&)> installed_by_package;
};

// Options with the root of this executable, and with the link paths under $TARSK_LINK_PREFIX when that is set
// (development and tests only; the installed node uses the system paths).
ServiceControlOptions DefaultServiceControlOptions();

class ServiceControl {
 public:
  ServiceControl(nodes::Sock& sock, std::ostream& out, ServiceControlOptions options);

  // Process id of the running node; 0 when none answers.
  int64_t getPID();
  void runStart();
  // How a stop ended.
  enum class Stopped { kNoNode, kStopped, kFailed };
  Stopped runStop();
  void runRestart();
  void runStatus();
  // Hands the terminal to `top -p PID`; returns only when that fails.
  void runTop();
  void runGC();

  // Path of the running executable.
  static std::string exe();
  // Points the bin and log links at this installation; errors joined by
  // newlines. A bin link that an installed package owns, or that points at
  // the executable of another root that exists, is left alone, and a line
  // says so.
  base::Error createSymLinks();

 private:
  // The node's pid, or why no node could be asked (a socket this user may
  // not open, or one held by another user's process).
  struct Probe {
    int64_t pid = 0;
    base::Error why;
  };
  Probe probe();
  // The unit that runs node `pid` when a stop or restart must go through
  // systemd: it runs the node, and this process is not that unit's own
  // command (its ExecStop). Empty otherwise.
  std::string supervisingUnit(int64_t pid) const;
  // Waits until process `pid` has ended, at most stop_limit; whether it has.
  bool waitEnded(int64_t pid) const;
  // Why the bin link is someone else's (a package's, another root's that
  // exists); nothing when it may be pointed at `exe`.
  std::optional<std::string> OthersBinLink(const std::string& exe) const;

  nodes::Sock& sock_;
  std::ostream& out_;
  ServiceControlOptions options_;
};

}  // namespace tarsk::apps

#endif  // TARSK_APPS_SERVICE_CONTROL_H_
