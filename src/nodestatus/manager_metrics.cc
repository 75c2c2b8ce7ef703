/*
 * Looks up the registry's series once, at construction, so later counting goes through stored
 * references instead of names. Registrations and health passes move the counters as they happen,
 * whereas the node gauges are refreshed by a collector that asks the owner for its current counts.
 */
#include "nodestatus/manager_metrics.h"

namespace tarsk::nodestatus {

Manager::Metrics::Metrics(metrics::Registry& r, const Manager* owner)
    : registrations(r.GetCounter("tarsk_index_edge_registrations_total",
                                 "registerNode calls taken into the registry")),
      passes(r.GetCounter("tarsk_index_health_passes_total", "Health passes over the registry")),
      pass_duration(r.GetHistogram("tarsk_index_health_pass_duration_seconds",
                                   "Time one health pass took", metrics::LatencyBuckets())),
      probe_failures(r.GetCounter("tarsk_index_health_probe_failures_total",
                                  "Edge nodes whose port 80 or 443 did not accept in time")),
      became_healthy(r.GetCounter("tarsk_index_edge_state_changes_total",
                                  "Edge nodes judged into another state by a health pass",
                                  {{"to", "healthy"}})),
      became_unhealthy(r.GetCounter("tarsk_index_edge_state_changes_total",
                                    "Edge nodes judged into another state by a health pass",
                                    {{"to", "unhealthy"}})) {
  // Both gauges share one name and differ only in the "state" label, so the two add up to the
  // number of registered nodes.
  auto& healthy = r.GetGauge("tarsk_index_edge_nodes", "Registered edge nodes by state",
                             {{"state", "healthy"}});
  auto& unhealthy = r.GetGauge("tarsk_index_edge_nodes", "Registered edge nodes by state",
                               {{"state", "unhealthy"}});
  collector = r.AddCollector([owner, &healthy, &unhealthy] {
    // A single snapshot feeds both gauges: 10 nodes with 7 healthy give 7 and 3. Two separate
    // calls could straddle a change, and the unsigned subtraction could then wrap.
    const Counts counts = owner->counts();
    healthy.Set(static_cast<double>(counts.healthy));
    unhealthy.Set(static_cast<double>(counts.nodes - counts.healthy));
  });
}

}  // namespace tarsk::nodestatus
