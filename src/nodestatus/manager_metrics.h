// The registry's series, resolved once; the node counts by state are read at
// scrape time. Internal to Manager.
#ifndef TARSK_NODESTATUS_MANAGER_METRICS_H_
#define TARSK_NODESTATUS_MANAGER_METRICS_H_

#include "metrics/metrics.h"
#include "nodestatus/manager.h"

namespace tarsk::nodestatus {

struct Manager::Metrics {
  // `owner` is asked for its counts at every scrape, so it outlives this.
  Metrics(metrics::Registry& r, const Manager* owner);

  metrics::Counter& registrations;
  metrics::Counter& passes;
  metrics::Histogram& pass_duration;
  metrics::Counter& probe_failures;
  metrics::Counter& became_healthy;
  metrics::Counter& became_unhealthy;
  metrics::Registry::CollectorHandle collector;
};

}  // namespace tarsk::nodestatus

#endif  // TARSK_NODESTATUS_MANAGER_METRICS_H_
