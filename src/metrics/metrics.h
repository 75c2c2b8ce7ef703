// Metrics of the node, in the Prometheus text format: counters, gauges and
// histograms that request threads update with relaxed atomic adds (never a
// lock), collectors that fill scrape-time values (store sizes, queue depth)
// only when the metrics are read, and an HTTP endpoint serving GET /metrics.
//
// Components take a Registry* at construction (nullptr: record nothing),
// resolve every series they use once, and keep the references. The
// process-wide parts that are not built per server (the control-plane client,
// the log upload, the status reporter) record into Default().
//
//   metrics::Counter& dropped = registry.GetCounter(
//       "tarsk_index_queue_dropped_total", "Operations dropped because the queue was full");
//   dropped.Inc();  // on the hot path
//
// Labels are fixed small sets (method, status code, outcome, state): a value
// that grows with traffic (hash, IP, node id) would grow the registry forever.
//
// Thread-safety: series are safe to update from any thread; creating series,
// adding collectors and scraping may run concurrently with updates.
#ifndef TARSK_METRICS_METRICS_H_
#define TARSK_METRICS_METRICS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/error.h"

namespace tarsk::metrics {

// Label names and values of one series, in a fixed order.
using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  // For collectors that copy a total kept elsewhere (an engine's statistics).
  void Set(uint64_t total) { value_.store(total, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Fixed buckets; Observe is a search over the bounds and two relaxed adds.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double value);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, +Inf last
  std::atomic<uint64_t> sum_micros_{0};  // the sum in millionths, so adds stay integral
};

// Latency buckets in seconds, from 50 µs to 2.5 s.
const std::vector<double>& LatencyBuckets();
// Size buckets for batches, from 1 to 10000.
const std::vector<double>& SizeBuckets();

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The series of `name` with `labels`, made on first request; the same
  // object afterwards. A family has one help text and one type: asking for a
  // name with another type is a programming error and aborts.
  Counter& GetCounter(std::string_view name, std::string_view help, const Labels& labels = {});
  Gauge& GetGauge(std::string_view name, std::string_view help, const Labels& labels = {});
  Histogram& GetHistogram(std::string_view name, std::string_view help,
                          const std::vector<double>& bounds, const Labels& labels = {});

  // Runs `refresh` before every scrape, to fill gauges from their sources.
  // The collector is removed when the returned handle goes.
  class CollectorHandle {
   public:
    CollectorHandle() = default;
    CollectorHandle(Registry* registry, uint64_t id) : registry_(registry), id_(id) {}
    CollectorHandle(CollectorHandle&& other) noexcept { *this = std::move(other); }
    CollectorHandle& operator=(CollectorHandle&& other) noexcept;
    ~CollectorHandle() { Reset(); }

   private:
    void Reset();
    Registry* registry_ = nullptr;
    uint64_t id_ = 0;
  };
  [[nodiscard]] CollectorHandle AddCollector(std::function<void()> refresh);

  // Every family in the Prometheus text format, collectors run first.
  std::string Scrape();

  // For the HTTP endpoint (an adapter to the exposition library).
  class Source;
  std::shared_ptr<Source> source() const { return source_; }

 private:
  struct Family;
  Family& FamilyOf(std::string_view name, std::string_view help, int type)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void RunCollectors();

  mutable absl::Mutex mu_;
  std::map<std::string, std::unique_ptr<Family>, std::less<>> families_ ABSL_GUARDED_BY(mu_);
  absl::Mutex collectors_mu_ ABSL_ACQUIRED_BEFORE(mu_);
  std::map<uint64_t, std::function<void()>> collectors_ ABSL_GUARDED_BY(collectors_mu_);
  uint64_t next_collector_ ABSL_GUARDED_BY(collectors_mu_) = 0;
  std::shared_ptr<Source> source_;
};

// The node's registry: created on first use, never destroyed.
Registry& Default();

// The process's own figures: build info (version, commit), start time,
// resident memory, open descriptors, threads. Call once per registry.
[[nodiscard]] Registry::CollectorHandle AddProcessMetrics(Registry& registry);

// configs/metrics.yaml under the node's root.
struct Settings {
  static constexpr const char* kDefaultListen = "127.0.0.1:9810";
  // "host:port" of the endpoint, or "off".
  std::string listen = kDefaultListen;
  bool off() const { return listen == "off"; }
};
inline constexpr const char* kSettingsFile = "metrics.yaml";
// Reads <configs_dir>/metrics.yaml ("metrics.listen"), writing it with the
// defaults when it is missing. Errors name the file and what is wrong; a key
// given twice or unknown also Is(settingsfile::KeyError()).
base::Result<Settings> LoadSettings(const std::string& configs_dir);

// The HTTP endpoint: GET /metrics answers with `registry`'s text.
class Endpoint {
 public:
  // Binds `address` ("host:port"; port 0 picks a free one). A port in use is
  // an error naming the address and why ("bind: address already in use").
  static base::Result<std::unique_ptr<Endpoint>> Listen(const std::string& address,
                                                        Registry& registry);
  ~Endpoint();
  // "host:port" as bound.
  const std::string& address() const { return address_; }

 private:
  struct Impl;
  Endpoint(std::unique_ptr<Impl> impl, std::string address);
  std::unique_ptr<Impl> impl_;
  std::string address_;
};

}  // namespace tarsk::metrics

#endif  // TARSK_METRICS_METRICS_H_
