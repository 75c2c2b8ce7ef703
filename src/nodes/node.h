// The running index node: start-up in a fixed order (crash log, signals,
// control socket, configuration from the control plane, status reporting,
// edge node registry, index server), then serving until told to end; and the
// supervisor mode that keeps a node process alive.
//
// Every way a node process ends has exit status 0.
#ifndef TARSK_NODES_NODE_H_
#define TARSK_NODES_NODE_H_

#include <signal.h>

#include <memory>
#include <string>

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

  std::shared_ptr<Sock> sock_;
};

// SIGTERM, SIGINT and SIGQUIT: the signals that end a node.
sigset_t TerminationSignals();

// Ends the process with `status` after the run log has written out what was
// logged, without running static destructors: detached background tasks may
// still be running.
[[noreturn]] void ExitProcess(int status = 0);

}  // namespace tarsk::nodes

#endif  // TARSK_NODES_NODE_H_
