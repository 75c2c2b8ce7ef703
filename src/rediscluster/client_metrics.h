// What the cluster client records, under tarsk_index_redis_: every series
// resolved once when the client is built, so that a command only adds to
// atomics; gauges of its pools and shared connections are read when the
// registry is scraped. Without a registry every method does nothing.
//
// Thread-safety: every method may be called from any thread at once.
#ifndef TARSK_REDISCLUSTER_CLIENT_METRICS_H_
#define TARSK_REDISCLUSTER_CLIENT_METRICS_H_

#include <functional>

#include "absl/time/time.h"
#include "base/error.h"
#include "metrics/metrics.h"
#include "rediscluster/client.h"

namespace tarsk::rediscluster::internal {

class ClientMetrics {
 public:
  // Run: the batch runner on pooled connections; Send: the shared ones.
  enum class Kind { kRun, kSend, kKinds };
  enum class Outcome {
    kOk,           // answered
    kError,        // the server answered with an error
    kUnavailable,  // no answer within the attempts, or the client closed
    kLate,         // Send: no answer by the command's deadline
    kRejected,     // Send: beyond what one master may owe
    kOutcomes,
  };
  enum class Connection { kPooled, kShared, kTracking, kConnections };
  // Why pooled connections were closed rather than lent again.
  enum class Retired { kBroken, kClosedByServer, kIdle, kReasons };
  // Why a cache of tracked reads was told to forget.
  enum class Reset { kTrackingLost, kFlushed, kSlotMoved, kReasons };

  // The figures read at scrape time.
  struct Gauges {
    metrics::Gauge* idle_pooled;
    metrics::Gauge* lent_pooled;
    metrics::Gauge* shared;
    metrics::Gauge* in_flight;
  };

  // nullptr: nothing is recorded.
  explicit ClientMetrics(metrics::Registry* registry);

  void Answered(Kind kind, Outcome outcome, uint64_t n = 1);
  void Took(Kind kind, absl::Duration d);
  void Moved();
  void Asked();
  // A master refused for a while: TRYAGAIN, CLUSTERDOWN, LOADING.
  void Refused();
  void Connected(Connection c);
  void ConnectFailed(Connection c);
  void RetiredPooled(Retired why);
  void Reported(uint64_t keys);
  void ResetCache(Reset why);

  // The outcome of an answer: ok, error, or unavailable.
  static Outcome OutcomeOf(const base::Result<Reply>& result);

  bool on() const { return registry_ != nullptr; }

  // Has `refresh` fill the gauges before every scrape, until Unwatch.
  void Watch(std::function<void(Gauges&)> refresh);
  void Unwatch();

 private:
  metrics::Registry* const registry_;
  metrics::Registry::CollectorHandle collector_;
  metrics::Counter* answered_[static_cast<int>(Kind::kKinds)]
                             [static_cast<int>(Outcome::kOutcomes)] = {};
  metrics::Histogram* took_[static_cast<int>(Kind::kKinds)] = {};
  metrics::Counter* moved_ = nullptr;
  metrics::Counter* asked_ = nullptr;
  metrics::Counter* refused_ = nullptr;
  metrics::Counter* connected_[static_cast<int>(Connection::kConnections)] = {};
  metrics::Counter* connect_failed_[static_cast<int>(Connection::kConnections)] = {};
  metrics::Counter* retired_[static_cast<int>(Retired::kReasons)] = {};
  metrics::Counter* reported_ = nullptr;
  metrics::Counter* resets_[static_cast<int>(Reset::kReasons)] = {};
};

}  // namespace tarsk::rediscluster::internal

#endif  // TARSK_REDISCLUSTER_CLIENT_METRICS_H_
