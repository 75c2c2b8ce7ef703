// Slot routing of the cluster client: which master serves which slot, as
// loaded from CLUSTER SLOTS and patched by MOVED.
//
// Thread-safety: every method may be called from any thread at once.
#ifndef TARSK_REDISCLUSTER_ROUTER_H_
#define TARSK_REDISCLUSTER_ROUTER_H_

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/error.h"
#include "rediscluster/client.h"
#include "rediscluster/client_metrics.h"
#include "rediscluster/pool.h"

namespace tarsk::rediscluster::internal {

// Immutable once published: a reader holds a snapshot for as long as it needs
// it while MOVED and reloads publish new maps.
struct SlotMap {
  // Counts full loads; a MOVED patch keeps it, so that a reload asked for
  // after the patch is not mistaken for one already done.
  uint64_t generation = 0;
  std::vector<std::string> masters;
  std::array<int16_t, kSlots> owner;  // index into masters; -1: unassigned
  // Replicas as last loaded, for fallbacks when reloading.
  std::vector<std::string> replicas;

  SlotMap() { owner.fill(-1); }

  int16_t IndexOf(const std::string& address);

  // Key-less commands and unassigned slots go to some master; a wrong one
  // answers MOVED or CLUSTERDOWN, which is handled like any other.
  std::string Route(uint16_t slot) const;
};

// The slot of a command's key; 0 for a command without one.
uint16_t SlotOfCommand(const Command& command);

class Router {
 public:
  // `pools` lends the connections that maps are loaded through.
  Router(const Options& options, Pools& pools, ClientMetrics& metrics)
      : options_(options), pools_(pools), metrics_(metrics) {}

  // The map in force; null before the first load.
  std::shared_ptr<const SlotMap> Map() const;

  // Reloads the slot map from any known node or seed.
  base::Error Refresh();
  // Reloads unless a load newer than the map of `seen_generation` happened
  // meanwhile.
  base::Error RefreshAfter(uint64_t seen_generation);
  // A node said `slot` is served by `address` now.
  void ApplyMoved(uint16_t slot, const std::string& address);
  // A node said a key of `slot` has moved on to where the slot migrates.
  void SawAsk(uint16_t slot);

  std::vector<std::string> Masters() const;
  std::string MasterOf(uint16_t slot) const;

 private:
  base::Error LoadMap() ABSL_EXCLUSIVE_LOCKS_REQUIRED(refresh_mu_);
  // Tells the cache of tracked reads, if any, about `slots`.
  void Moved(std::span<const uint16_t> slots);

  const Options& options_;
  Pools& pools_;
  ClientMetrics& metrics_;

  mutable absl::Mutex map_mu_;
  std::shared_ptr<const SlotMap> map_ ABSL_GUARDED_BY(map_mu_);

  // Held across a reload so that callers who all saw the same failure load
  // the map once, not once each.
  absl::Mutex refresh_mu_ ABSL_ACQUIRED_BEFORE(map_mu_);
};

}  // namespace tarsk::rediscluster::internal

#endif  // TARSK_REDISCLUSTER_ROUTER_H_
