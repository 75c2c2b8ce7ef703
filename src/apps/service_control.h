// The commands that control or inspect a node running on this machine: start,
// stop, restart, status, top and gc. They talk to the node over its control
// socket and run no node machinery of their own; every one reports in its
// output and never through an exit status.
#ifndef TARSK_APPS_SERVICE_CONTROL_H_
#define TARSK_APPS_SERVICE_CONTROL_H_

#include <cstdint>
#include <ostream>
#include <string>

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
  void runStop();
  void runRestart();
  void runStatus();
  // Hands the terminal to `top -p PID`; returns only when that fails.
  void runTop();
  void runGC();

  // Path of the running executable.
  static std::string exe();
  // Points the bin and log links at this installation; errors joined by newlines.
  base::Error createSymLinks();

 private:
  nodes::Sock& sock_;
  std::ostream& out_;
  ServiceControlOptions options_;
};

}  // namespace tarsk::apps

#endif  // TARSK_APPS_SERVICE_CONTROL_H_
