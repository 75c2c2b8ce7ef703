// The registry's side of the shared registrations: what Add queued for the
// shared store, the thread that sends it as it comes, and the exchange at the
// start of every health pass. Internal to Manager.
//
// Thread-safety: every method may be called from any thread; Publish and
// Sync run one at a time.
#ifndef TARSK_NODESTATUS_PUBLISHER_H_
#define TARSK_NODESTATUS_PUBLISHER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "nodestatus/shared_registrations.h"

namespace tarsk::nodestatus {

class Publisher {
 public:
  Publisher() = default;
  ~Publisher() { Stop(); }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Shares with `shared` from now on. Call before Start, at most once.
  void Share(std::shared_ptr<SharedRegistrations> shared);

  // Queues `registration` for publishing when something is shared; replaces
  // what was queued for the same node.
  void Queue(const Registration& registration);

  // Sends what was queued; false when the store refused (kept queued, unless
  // the node registered again since). True when nothing is shared.
  bool Publish();

  // Publishes what was queued, then loads what the others published and
  // hands it to `merge` before another exchange can start. No-op when
  // nothing is shared.
  void Sync(int64_t forget_before,
            const std::function<void(const std::vector<Registration>&)>& merge);

  // Publishes registrations as they are queued, on a thread of its own, when
  // something is shared. Call once.
  void Start();
  // Ends that thread and waits for it.
  void Stop();

 private:
  // One publish or load at a time.
  absl::Mutex sync_mu_ ABSL_ACQUIRED_BEFORE(mu_);

  mutable absl::Mutex mu_;
  std::shared_ptr<SharedRegistrations> shared_ ABSL_GUARDED_BY(mu_);
  // The newest registration of each node not yet published: however long the
  // shared store refuses, this holds one entry per node.
  std::unordered_map<uint64_t, Registration> pending_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;

  std::thread thread_;
};

}  // namespace tarsk::nodestatus

#endif  // TARSK_NODESTATUS_PUBLISHER_H_
