// The edge node registry: which edge nodes registered with this index node,
// their group and IP, and whether they are healthy right now.
//
// A node is healthy while it keeps registering (at least every 180 s) and
// accepts TCP connections on ports 80 and 443; health is judged in passes
// every 5 s. Nodes silent for a day are forgotten. The registry is saved to a
// JSON cache file at shutdown and read back at start.
//
// Thread-safety: all public methods may be called from any thread. Check()
// and Find() are on the read path of every key look-up: one map look-up under
// the read lock.
#ifndef TARSK_NODESTATUS_MANAGER_H_
#define TARSK_NODESTATUS_MANAGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "goman/goman.h"
#include "iputils/dial.h"
#include "nodestatus/cache_file.h"
#include "nodestatus/publisher.h"
#include "nodestatus/shared_registrations.h"
#include "nodestatus/status.h"

namespace tarsk::metrics {
class Registry;
}

namespace tarsk::nodestatus {

// Why a node may or may not be handed to a reader of `group`.
enum class Verdict { kEligible, kUnknown, kOtherGroup, kUnhealthy };

// What the registry knows of one node, for diagnostics.
struct NodeView {
  bool known = false;
  uint64_t NodeGroupId = 0;
  std::string IP;
  bool IsOk = false;
  int64_t UpdatedAt = 0;
  int64_t CheckedAt = 0;
};

// Opens a TCP connection to "host:port" (IPv6 hosts bracketed) within
// `timeout`, closes it at once, and tells whether it was accepted.
using Dialer = std::function<bool(const std::string& address, absl::Duration timeout)>;

struct ManagerOptions {
  std::string cache_file;                   // <root>/data/node-status.cache
  metrics::Registry* metrics = nullptr;     // nullptr: nothing recorded
  Dialer dialer = iputils::DialTCP;         // never resolves names
  int workers = 0;                          // per health pass; 0: logical processors
  absl::Duration interval = absl::Seconds(5);
  // Unix seconds for registration stamps and the age rules; empty: the clock
  // cache (fasttime::UnixNow).
  std::function<int64_t()> unix_now = {};
};

class Manager {
 public:
  static constexpr int64_t kMaxSilence = 180;     // seconds without registering → unhealthy
  static constexpr int64_t kForgetAfter = 86400;  // seconds without registering → removed

  explicit Manager(ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Registers or refreshes a node; it is healthy until a pass says otherwise.
  void Add(uint64_t nodeId, uint64_t nodeGroupId, const std::string& ip);
  // Registered, healthy and in exactly `nodeGroupId`: Judge() == kEligible.
  bool Check(uint64_t nodeId, uint64_t nodeGroupId) const;
  // Check's answer with its reason: unknown, then another group, then
  // unhealthy, in that order. The same single look-up as Check.
  Verdict Judge(uint64_t nodeId, uint64_t nodeGroupId) const;
  // The node's IP and health; ("", false) when not registered.
  std::pair<std::string, bool> Find(uint64_t nodeId) const;
  // Everything known of the node; `known` false when it is not registered.
  NodeView Describe(uint64_t nodeId) const;

  // Shares registrations with other index nodes from now on: every Add is
  // published at once (from a thread of the registry's own once started),
  // and every health pass first takes in what the others published. Call
  // before Start, at most once.
  void Share(std::shared_ptr<SharedRegistrations> shared);
  // Publishes what Add queued and takes in the shared registrations; the
  // first step of every health pass. No-op when nothing is shared.
  void SyncShared();

  // Loads the cache file, runs Flush on "quit"/"terminated", and starts the
  // health passes on a thread of the registry's own. Call once.
  void Start();
  // What the registry does when the node stops: sends what waits for the
  // shared store (one attempt: a registration taken just before the stop
  // would otherwise never reach the other index nodes) and saves the cache
  // file.
  void Flush();
  // Ends the health passes and waits for the running one (tests, shutdown).
  void Stop();

  // One health pass over all registered nodes; returns when it is complete.
  void RunTest();
  // The age and reachability check of one node, updating its entry.
  void TestStatus(const std::shared_ptr<Status>& status);

  // Loads the cache file into the map, adding to what is there.
  void recover();
  // Writes the map to the cache file.
  void save() const;

  // Number of registered nodes.
  size_t Size() const;
  // Registered nodes, and how many of them are healthy now.
  struct Counts {
    size_t nodes = 0;
    size_t healthy = 0;
  };
  Counts counts() const;

 private:
  // Defined in manager_metrics.h.
  struct Metrics;
  void judge(const std::shared_ptr<Status>& status, int64_t updatedAt, bool ok, int64_t now);
  // Takes in what the other index nodes published.
  void MergeShared(const std::vector<Registration>& registrations);

  ManagerOptions options_;
  std::unique_ptr<Metrics> metrics_;  // null: nothing recorded
  mutable absl::Mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Status>> m_ ABSL_GUARDED_BY(mu_);

  // Add queues into it under mu_; it never calls back into the registry
  // with its own lock held.
  Publisher publisher_;

  goman::StopSignal stop_;
  std::thread ticker_;
};

// The process-wide registry, its cache file under the root directory; created
// on first use and never destroyed.
Manager& SharedManager();

}  // namespace tarsk::nodestatus

#endif  // TARSK_NODESTATUS_MANAGER_H_
