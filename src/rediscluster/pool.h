// The cluster client's connection pools: a few connections of its own per
// node, lent to one caller at a time for a pipelined round of commands.
//
// Thread-safety: Pools' methods may be called from any thread at once; a
// Lease belongs to the thread that holds it.
#ifndef TARSK_REDISCLUSTER_POOL_H_
#define TARSK_REDISCLUSTER_POOL_H_

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/error.h"
#include "rediscluster/client.h"
#include "rediscluster/client_metrics.h"
#include "rediscluster/wire.h"

namespace tarsk::rediscluster::internal {

class Pool;

// A connection lent from a pool; it goes back when the lease ends unless it
// failed, in which case it is closed: after an error hiredis' buffers may
// hold half a reply.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&&) = default;
  Lease& operator=(Lease&& other);
  ~Lease() { Release(); }

  redisContext* get() const { return ctx_.get(); }
  // Closes the connection when the lease ends instead of returning it.
  void Break() { broken_ = true; }

 private:
  friend class Pools;
  void Release();

  std::shared_ptr<Pool> pool_;
  Context ctx_;
  bool broken_ = false;
};

class Pools {
 public:
  Pools(const Options& options, ClientMetrics& metrics)
      : options_(options),
        now_(options.now ? options.now : std::function<absl::Time()>(absl::Now)),
        metrics_(metrics) {}

  // An idle or new connection to `address`; waits while its pool is full.
  base::Result<Lease> Lend(const std::string& address);

  // Drops the pools of nodes not in `keep` (they left the cluster); a lease
  // still out keeps its pool alive until it ends.
  void Retain(const std::set<std::string>& keep);

  // Connections of every pool, idle and lent.
  struct Counts {
    int idle = 0;
    int lent = 0;
  };
  Counts Count();

 private:
  const Options& options_;
  // options_.now, or the real clock; each pool keeps a copy (a lease may
  // outlive the Pools).
  const std::function<absl::Time()> now_;
  ClientMetrics& metrics_;
  absl::Mutex mu_;
  std::map<std::string, std::shared_ptr<Pool>> pools_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarsk::rediscluster::internal

#endif  // TARSK_REDISCLUSTER_POOL_H_
