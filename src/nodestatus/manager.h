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

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/error.h"
#include "goman/goman.h"

namespace tarsk::metrics {
class Registry;
}

namespace tarsk::nodestatus {

// One registered edge node. IsOk is written by health workers outside the map
// lock, hence atomic; the other fields change only under the exclusive lock.
struct Status {
  uint64_t Id = 0;
  uint64_t NodeGroupId = 0;
  std::string IP;
  std::atomic<bool> IsOk{false};
  int64_t UpdatedAt = 0;
  // When a health pass last judged the node, Unix seconds (0: not yet). Kept
  // in memory only; the cache file holds the five fields above.
  std::atomic<int64_t> CheckedAt{0};
};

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

// The real dialer: a non-blocking connect bounded by `timeout`. Hosts must be
// IP addresses; no name is ever resolved.
bool DialTCP(const std::string& address, absl::Duration timeout);

// One registration as index nodes share it.
struct Registration {
  uint64_t Id = 0;
  uint64_t NodeGroupId = 0;
  std::string IP;
  int64_t UpdatedAt = 0;  // Unix seconds of the registration
};

// Registrations several index nodes share, so that an edge node registered
// through one of them is known to all. Each index node still judges health
// on its own.
//
// Thread-safety: called from the registry's own threads, one call at a time.
class SharedRegistrations {
 public:
  virtual ~SharedRegistrations() = default;
  // Stores `registrations`; a later UpdatedAt of a node replaces an earlier.
  virtual base::Error Publish(const std::vector<Registration>& registrations) = 0;
  // Every stored registration; the ones last updated before `forget_before`
  // may be removed from the store instead of returned.
  virtual base::Result<std::vector<Registration>> Load(int64_t forget_before) = 0;
};

struct ManagerOptions {
  std::string cache_file;                   // <root>/data/node-status.cache
  metrics::Registry* metrics = nullptr;     // nullptr: nothing recorded
  Dialer dialer = DialTCP;
  int workers = 0;                          // per health pass; 0: logical processors
  absl::Duration interval = absl::Seconds(5);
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

  // Loads the cache file, saves it on "quit"/"terminated", and starts the
  // health passes on a thread of the registry's own. Call once.
  void Start();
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
  struct Metrics;
  void judge(const std::shared_ptr<Status>& status, int64_t updatedAt, bool ok, int64_t now);
  // Publishes what Add queued; false when the store refused (kept queued).
  bool PublishPending();

  ManagerOptions options_;
  std::unique_ptr<Metrics> metrics_;  // null: nothing recorded
  mutable absl::Mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Status>> m_ ABSL_GUARDED_BY(mu_);

  // Registrations to publish, and the publishing thread's wake-up.
  mutable absl::Mutex shared_mu_ ABSL_ACQUIRED_AFTER(mu_);
  std::shared_ptr<SharedRegistrations> shared_ ABSL_GUARDED_BY(shared_mu_);
  // The newest registration of each node not yet published: however long the
  // shared store refuses, this holds one entry per node.
  std::unordered_map<uint64_t, Registration> pending_ ABSL_GUARDED_BY(shared_mu_);
  bool stopping_ ABSL_GUARDED_BY(shared_mu_) = false;
  // One publish or load at a time.
  absl::Mutex sync_mu_ ABSL_ACQUIRED_BEFORE(shared_mu_);

  goman::StopSignal stop_;
  std::thread ticker_;
  std::thread publisher_;
};

// The entries of a cache file's text, keyed by node id, and the first problem
// met (empty when there was none). A text that is not a JSON object yields no
// entries; members of the wrong shape, and members whose "id" is not their own
// name, are skipped and the others kept. JSON null yields nothing and no error.
struct ParsedCache {
  std::vector<std::pair<uint64_t, std::shared_ptr<Status>>> entries;
  std::string error;
};
ParsedCache ParseCache(std::string_view text);

// The process-wide registry, its cache file under the root directory; created
// on first use and never destroyed.
Manager& SharedManager();

}  // namespace tarsk::nodestatus

#endif  // TARSK_NODESTATUS_MANAGER_H_
