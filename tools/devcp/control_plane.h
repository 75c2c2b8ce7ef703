// A control plane for development, demos and tests: serves the calls an index
// node makes (configuration, status, monitor values, log upload, ping) on a
// loopback port, refuses any call whose node id or token does not match the
// node it was given (PERMISSION_DENIED), and reports every accepted document,
// value and log record, and every refusal, as one JSON line.
//
// Lines (one JSON object each, "kind" first):
//   {"kind":"config", "caller":{...}}                       configuration fetched
//   {"kind":"status", "caller":{...}, "indexNodeId":N, "status":{...}}
//   {"kind":"value",  "caller":{...}, "item":"cpu", "createdAt":T, "value":{...}}
//   {"kind":"log",    "caller":{...}, "batch":B, "record":{all 14 NodeLog fields}}
//   {"kind":"ping",   "caller":{...}}
//   {"kind":"denied", "method":"/pb.X/y", "reason":"..."}
// where "caller" is {"nodeId":<metadata text>,"tokenTimestamp":<token's time>}
// and B numbers the createNodeLogs calls from 1. Documents keep their key order.
//
// Thread-safety: the sink is called from the server's threads, one line at a
// time (calls are serialised by the control plane).
#ifndef TARSK_DEVCP_CONTROL_PLANE_H_
#define TARSK_DEVCP_CONTROL_PLANE_H_

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "configs/index_node_config.h"

namespace tarsk::devcp {

struct Options {
  std::string node_id;              // the only node accepted
  std::string secret;               // its secret; never printed
  configs::IndexNodeConfig config;  // served as configJSON
  int port = 0;                     // on 127.0.0.1; 0 picks a free port
  bool empty_config = false;        // serve an empty configJSON (a misconfigured node)
};

using Sink = std::function<void(const std::string& line)>;

class ControlPlane {
 public:
  // Starts serving. Errors: empty node id or secret, port not bindable.
  static base::Result<std::unique_ptr<ControlPlane>> Start(Options options, Sink sink);

  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  // The bound port.
  int port() const;

  // Stops accepting calls and waits for those in flight.
  void Shutdown();

 private:
  struct Impl;
  explicit ControlPlane(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarsk::devcp

#endif  // TARSK_DEVCP_CONTROL_PLANE_H_
