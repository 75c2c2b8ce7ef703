// The batch runner of the cluster client: pipelines a batch per master on
// pooled connections and follows redirections, reconfigurations and broken
// connections round after round until each command has an answer or has
// used up its attempts (see Client::Run for the guarantees).
//
// Thread-safety: Run may be called from any number of threads at once.
#ifndef TARSK_REDISCLUSTER_RUNNER_H_
#define TARSK_REDISCLUSTER_RUNNER_H_

#include <span>
#include <vector>

#include "base/error.h"
#include "rediscluster/client.h"
#include "rediscluster/client_metrics.h"
#include "rediscluster/pool.h"
#include "rediscluster/router.h"

namespace tarsk::rediscluster::internal {

class Runner {
 public:
  Runner(const Options& options, Router& router, Pools& pools, ClientMetrics& metrics)
      : options_(options), router_(router), pools_(pools), metrics_(metrics) {}

  std::vector<base::Result<Reply>> Run(std::span<const Command> commands);

 private:
  const Options& options_;
  Router& router_;
  Pools& pools_;
  ClientMetrics& metrics_;
};

}  // namespace tarsk::rediscluster::internal

#endif  // TARSK_REDISCLUSTER_RUNNER_H_
