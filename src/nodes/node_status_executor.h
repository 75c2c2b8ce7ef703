// NodeStatusExecutor: reports the node's status to the control plane, once at
// once and then every 30 s, until "quit" is raised.
//
// Each cycle measures CPU, memory, load and disks, builds the status document
// (nodes/node_status.h), queues "cpu", "memory" and "load" samples on the monitor
// value queue and sends the document with updateIndexNodeStatus. A failed call
// is not retried within the cycle; it counts in the executor's call statistics,
// which later documents report as apiSuccessPercent and apiAvgCostSeconds.
// Logical and physical core counts are re-measured at most every 300 s, and only
// once 300 s have passed since Listen began; until then they are 0.
//
// Thread-safety: Listen, Update and Build run on one thread (the reporter's
// task); Stop may be called from any thread.
#ifndef TARSK_NODES_NODE_STATUS_EXECUTOR_H_
#define TARSK_NODES_NODE_STATUS_EXECUTOR_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "goman/goman.h"
#include "monitor/value_queue.h"
#include "nodes/host_probe.h"
#include "nodes/node_status.h"
#include "rpc/call_stat.h"
#include "rpc/shared_rpc.h"

namespace tarsk::nodes {

struct NodeStatusOptions {
  absl::Duration interval = absl::Seconds(30);
  absl::Duration counts_refresh = absl::Seconds(300);
  int call_stat_window = 10;
  rpc::ClientProvider client;             // empty: rpc::SharedRPC
  std::shared_ptr<HostProbe> probe;       // empty: NewSystemProbe()
  monitor::ValueQueue* values = nullptr;  // null: monitor::SharedValueQueue()
  std::function<absl::Time()> now;        // empty: absl::Now; stamps and the 300 s rule
};

class NodeStatusExecutor {
 public:
  explicit NodeStatusExecutor(NodeStatusOptions options = {});
  NodeStatusExecutor(const NodeStatusExecutor&) = delete;
  NodeStatusExecutor& operator=(const NodeStatusExecutor&) = delete;

  // Reports at once, then on every tick of `interval` (a cycle that overruns
  // delays the next by at most one tick; missed ticks are dropped), until Stop()
  // or the event "quit", which logs "quit executor" (tag "NODE_STATUS"). Runs on
  // the calling thread; start it as a task. Call at most once.
  void Listen();

  // Ends Listen after the cycle in hand; no further cycle starts.
  void Stop();

  // Ends Listen with one last report saying the node is not active and why
  // (the document's "isActive" false, "error" = `failure`), and waits up to
  // `timeout` for it to be sent. For a node that fails after reporting began.
  // Any thread.
  void ReportFailure(const std::string& failure, absl::Duration timeout);

  // One cycle: Build, then send the document (failures are logged, see above).
  // With `failure`, the document says the node is not active and why.
  void Update(const std::optional<std::string>& failure = std::nullopt);

  // The document of one cycle, its samples queued. The first cycle of Listen
  // samples the CPU over 100 ms; later ones measure since the previous cycle.
  NodeStatus Build();

 private:
  void UpdateCPU(NodeStatus* status);
  void UpdateMem(NodeStatus* status);
  void UpdateLoad(NodeStatus* status);
  void UpdateDisk(NodeStatus* status);

  NodeStatusOptions options_;
  std::shared_ptr<goman::StopSignal> stop_ = std::make_shared<goman::StopSignal>();
  absl::Mutex failure_mu_;
  std::optional<std::string> failure_ ABSL_GUARDED_BY(failure_mu_);
  absl::Notification listen_done_;
  rpc::CallStat api_call_stat_;
  bool is_first_time_ = false;
  absl::Time cpu_updated_time_;
  int cpu_logical_count_ = 0;
  int cpu_physical_count_ = 0;
};

}  // namespace tarsk::nodes

#endif  // TARSK_NODES_NODE_STATUS_EXECUTOR_H_
