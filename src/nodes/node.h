// The running index node: start-up in a fixed order (crash log, signals,
// control socket, configuration from the control plane, status reporting,
// edge node registry, index server), then serving until told to end; and the
// supervisor mode that keeps a node process alive.
//
// Every way a node process ends has exit status 0.
#ifndef TARSK_NODES_NODE_H_
#define TARSK_NODES_NODE_H_

#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/error.h"

namespace tarsk::nodes {

class Sock;

// The prefix of a crash report sent at the next background start.
inline constexpr char kPanicReportPrefix[] = "系统错误，请上报给开发者: ";

class Node {
 public:
  Node();
  ~Node();

  // Runs the node; returns only when start-up fails (the failure is logged).
  void Start();
  // Supervises node processes; never returns.
  [[noreturn]] void Daemon(bool verbose);

  // Fetches IndexNodeConfig from the control plane and makes it current.
  static base::Error loadConfig();

 private:
  void handlePanic();
  void listenSignals();
  // Reads configs/metrics.yaml (writing it when missing) and serves the
  // metrics endpoint; a failure is logged and the node runs on without it,
  // but for a key given twice or unknown in the file: that error is returned,
  // nothing is served, and the start is to end.
  [[nodiscard]] base::Error startMetrics();

  std::shared_ptr<Sock> sock_;
};

// Makes this process the only node on `root` while it lives, through a lock on
// the root directory itself that the system drops when the process ends. To be
// called first thing in the node process, before anything touches a file.
// False when another process holds the root (or it cannot be locked): the
// process must then start nothing, and Node::Start reports the refusal and
// returns.
bool LockRoot(const std::string& root);

// SIGTERM, SIGINT and SIGQUIT: the signals that end a node.
sigset_t TerminationSignals();

// Ends the process with `status` after the run log has written out what was
// logged, without running static destructors: detached background tasks may
// still be running.
[[noreturn]] void ExitProcess(int status = 0);

// The end of a running node: the index server stops taking calls and its
// queued writes and deletes are applied (within the store's drain bound), then
// `event` is raised ("quit" for the stop command, "terminated" for a signal),
// so that every component closes and saves what it holds, then the process
// exits with status 0. It runs once, whatever asks for it and
// however often: a later request (a second stop, a signal during a stop)
// does nothing, and the process ends through the first, so no close callback
// runs twice or races the exit.
//
// Thread-safety: Run may be called from any thread.
class Shutdown {
 public:
  using ExitFunc = std::function<void(int status)>;
  explicit Shutdown(ExitFunc exit = ExitProcess) : exit_(std::move(exit)) {}

  // Prints `note` (when not empty), sleeps `before`, drains the index server,
  // raises `event`, sleeps `after`, exits with 0. Returns false at once when a shutdown is already
  // under way; returns true only when the exit function returns (tests).
  bool Run(std::string_view event, absl::Duration before, absl::Duration after,
           std::string_view note = {});

 private:
  std::atomic<bool> started_{false};
  const ExitFunc exit_;
};

// The node process's own.
Shutdown& ProcessShutdown();

}  // namespace tarsk::nodes

#endif  // TARSK_NODES_NODE_H_
