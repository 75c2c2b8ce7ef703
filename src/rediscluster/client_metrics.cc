/*
 * Registers the client's metric series once, in the constructor, and keeps raw pointers to them,
 * so that recording an event is a lookup by enum value and an add. A null pointer stands for a
 * series that is not recorded, either because there is no registry or because the combination is
 * left out, and the recording methods skip it. Gauges work the other way round: Watch registers a
 * callback that fills them on collection, and Unwatch has to end it before the objects that
 * callback reads are destroyed.
 */
#include "rediscluster/client_metrics.h"

namespace tarsk::rediscluster::internal {

namespace {

// Indexed by the value of Kind, as the arrays below are by their own enums, so names and
// enumerators must keep the same order. A new enumerator without a name here would make the
// constructor read past the end of the array.
constexpr const char* kKindNames[] = {"run", "send"};
constexpr const char* kOutcomeNames[] = {"ok", "error", "unavailable", "late", "rejected"};
constexpr const char* kConnectionNames[] = {"pooled", "shared", "tracking"};
constexpr const char* kRetiredNames[] = {"broken", "closed_by_server", "idle"};
constexpr const char* kResetNames[] = {"tracking_lost", "flushed", "slot_moved"};

// Null means the series was never registered, and the count is dropped; callers therefore need no
// check of their own.
void Add(metrics::Counter* c, uint64_t n = 1) {
  if (c != nullptr) c->Inc(n);
}

}  // namespace

ClientMetrics::ClientMetrics(metrics::Registry* registry) : registry_(registry) {
  if (registry == nullptr) return;
  metrics::Registry& r = *registry;
  // The last enumerator is a sentinel whose value is the number of real ones, so it bounds the
  // loop and sizes the member array; new kinds go before it.
  for (int k = 0; k < static_cast<int>(Kind::kKinds); ++k) {
    for (int o = 0; o < static_cast<int>(Outcome::kOutcomes); ++o) {
      // Only Send has a deadline per command and a bound.
      if (k == static_cast<int>(Kind::kRun) && o >= static_cast<int>(Outcome::kLate)) continue;
      // Run gets three series (ok, error, unavailable) and send all five, eight together; the two
      // slots skipped for run stay null.
      answered_[k][o] = &r.GetCounter(
          "tarsk_index_redis_commands_total",
          "Commands to the Redis Cluster by path (run: pooled and retried; send: shared "
          "connections) and outcome",
          {{"kind", kKindNames[k]}, {"outcome", kOutcomeNames[o]}});
    }
    took_[k] = &r.GetHistogram(
        "tarsk_index_redis_command_duration_seconds",
        "Time to the answer: of each command for send, of each batch for run",
        metrics::LatencyBuckets(), {{"kind", kKindNames[k]}});
  }
  // Both redirections share one metric name and differ only in the type label, so they can be
  // summed or read apart.
  moved_ = &r.GetCounter("tarsk_index_redis_redirects_total",
                         "MOVED and ASK answers followed", {{"type", "moved"}});
  asked_ = &r.GetCounter("tarsk_index_redis_redirects_total",
                         "MOVED and ASK answers followed", {{"type", "ask"}});
  refused_ = &r.GetCounter("tarsk_index_redis_refusals_total",
                           "Commands a master refused for a while (TRYAGAIN, CLUSTERDOWN, "
                           "LOADING) and that were sent again");
  for (int c = 0; c < static_cast<int>(Connection::kConnections); ++c) {
    connected_[c] = &r.GetCounter("tarsk_index_redis_connections_opened_total",
                                  "Connections opened to Redis nodes, by use",
                                  {{"kind", kConnectionNames[c]}});
    connect_failed_[c] = &r.GetCounter("tarsk_index_redis_connect_failures_total",
                                       "Connections to Redis nodes that could not be opened",
                                       {{"kind", kConnectionNames[c]}});
  }
  for (int w = 0; w < static_cast<int>(Retired::kReasons); ++w) {
    retired_[w] = &r.GetCounter("tarsk_index_redis_pooled_closed_total",
                                "Pooled connections closed instead of lent again, by why",
                                {{"reason", kRetiredNames[w]}});
  }
  reported_ = &r.GetCounter("tarsk_index_redis_tracking_reports_total",
                            "Keys the masters reported changed to this node's cache");
  for (int w = 0; w < static_cast<int>(Reset::kReasons); ++w) {
    resets_[w] = &r.GetCounter("tarsk_index_redis_cache_resets_total",
                               "Times the cache of tracked reads was told to forget, by why",
                               {{"reason", kResetNames[w]}});
  }
}

// An error the server answered is an ok Result holding an error Reply, hence the check inside the
// first branch. A failed Result is unavailable only when it Is() UnavailableError; other failures
// count as errors. Late and rejected are never returned, so code that detects those cases has to
// name them to Answered itself.
ClientMetrics::Outcome ClientMetrics::OutcomeOf(const base::Result<Reply>& result) {
  if (result.ok()) return result->IsError() ? Outcome::kError : Outcome::kOk;
  return result.error().Is(UnavailableError()) ? Outcome::kUnavailable : Outcome::kError;
}

void ClientMetrics::Watch(std::function<void(Gauges&)> refresh) {
  if (registry_ == nullptr) return;
  metrics::Registry& r = *registry_;
  // The gauges are resolved here and their pointers copied into the callback, so a scrape does not
  // look them up again.
  Gauges gauges{
      .idle_pooled = &r.GetGauge("tarsk_index_redis_pooled_connections",
                                 "Pooled connections to Redis nodes, by state",
                                 {{"state", "idle"}}),
      .lent_pooled = &r.GetGauge("tarsk_index_redis_pooled_connections",
                                 "Pooled connections to Redis nodes, by state",
                                 {{"state", "lent"}}),
      .shared = &r.GetGauge("tarsk_index_redis_shared_connections",
                            "Shared connections open to masters (one each at most)"),
      .in_flight = &r.GetGauge("tarsk_index_redis_send_in_flight",
                               "Commands sent on shared connections and owed an answer"),
  };
  // The lambda is mutable because refresh takes Gauges by non-const reference, and a captured copy
  // would otherwise be const. Keeping the handle in collector_ is what lets Unwatch end the
  // collection.
  collector_ = r.AddCollector([gauges, refresh = std::move(refresh)]() mutable { refresh(gauges); });
}

// Assigning an empty handle gives up the registered one; without a registry it was empty already
// and nothing changes.
void ClientMetrics::Unwatch() { collector_ = metrics::Registry::CollectorHandle(); }

void ClientMetrics::Answered(Kind kind, Outcome outcome, uint64_t n) {
  Add(answered_[static_cast<int>(kind)][static_cast<int>(outcome)], n);
}

// Observed in seconds as a fraction, so 250 ms is recorded as 0.25.
void ClientMetrics::Took(Kind kind, absl::Duration d) {
  if (metrics::Histogram* h = took_[static_cast<int>(kind)]; h != nullptr) {
    h->Observe(absl::ToDoubleSeconds(d));
  }
}

void ClientMetrics::Moved() { Add(moved_); }
void ClientMetrics::Asked() { Add(asked_); }
void ClientMetrics::Refused() { Add(refused_); }
void ClientMetrics::Connected(Connection c) { Add(connected_[static_cast<int>(c)]); }
void ClientMetrics::ConnectFailed(Connection c) { Add(connect_failed_[static_cast<int>(c)]); }
void ClientMetrics::RetiredPooled(Retired why) { Add(retired_[static_cast<int>(why)]); }
// Adds the number of keys rather than 1, so a call with 3 keys raises the counter by 3.
void ClientMetrics::Reported(uint64_t keys) { Add(reported_, keys); }
void ClientMetrics::ResetCache(Reset why) { Add(resets_[static_cast<int>(why)]); }

}  // namespace tarsk::rediscluster::internal
