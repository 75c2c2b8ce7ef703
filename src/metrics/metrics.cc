/*
 * Keeps metric series in memory and renders them as Prometheus text. Request threads update a
 * counter, gauge or histogram through a reference obtained earlier, while a scrape goes through
 * Source::Collect, which first runs the registered collectors and then copies each family into the
 * exposition library's structures. Registry::Scrape and the HTTP endpoint share that path. Two
 * locks split the work: collectors_mu_ covers the collector list and its callbacks, mu_ covers the
 * tree of families, and series values are atomics read without stopping writers. The settings
 * loader accepts the same address form that Endpoint::Listen later binds.
 */
#include "metrics/metrics.h"

#include <dirent.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/files.h"
#include "configutils/configutils.h"
#include "consts/consts.h"
#include "iputils/iputils.h"
#include "prometheus/collectable.h"
#include "prometheus/exposer.h"
#include "prometheus/metric_family.h"
#include "prometheus/text_serializer.h"
#include "settingsfile/settings_file.h"

#ifndef TARSK_COMMIT
// Fallback for builds that do not define the macro; the text ends up as the commit label of the
// build info gauge.
#define TARSK_COMMIT "unknown"
#endif

namespace tarsk::metrics {

namespace {

enum Type { kCounter, kGauge, kHistogram };

constexpr double kMicros = 1e6;

// Takes an int because FamilyOf and Family::type carry the enum that way; kHistogram falls to the
// default branch, which also gives every path a return value.
prometheus::MetricType PromType(int type) {
  switch (type) {
    case kCounter:
      return prometheus::MetricType::Counter;
    case kGauge:
      return prometheus::MetricType::Gauge;
    default:
      return prometheus::MetricType::Histogram;
  }
}

std::vector<prometheus::ClientMetric::Label> PromLabels(const Labels& labels) {
  std::vector<prometheus::ClientMetric::Label> out;
  out.reserve(labels.size());
  for (const auto& [name, value] : labels) out.push_back({name, value});
  return out;
}

}  // namespace

// ---- Histogram ----

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

// lower_bound finds the first bound not below the value, so bounds are inclusive upper limits.
// With SizeBuckets, 5 lands in slot 2 (bound 5), 6 in slot 3 (bound 10), and 20000 passes the last
// bound into slot 13, the extra +Inf slot allocated by the constructor.
void Histogram::Observe(double value) {
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  // The sum is unsigned, so a negative value would wrap it; zero and negative values are counted
  // in their bucket but add nothing here. A value of 0.00005 adds 50.
  if (value > 0) {
    sum_micros_.fetch_add(static_cast<uint64_t>(std::llround(value * kMicros)),
                          std::memory_order_relaxed);
  }
}

// Turns per-bucket counts into running totals: counts of 3, 0 and 2 become 3, 3 and 5, with a
// total of 5. The total comes from the same loads as the buckets, so the two agree even while
// Observe runs; the sum is loaded separately and may be slightly ahead or behind.
Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  snapshot.bounds = bounds_;
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    snapshot.cumulative.push_back(running);
  }
  snapshot.count = running;
  snapshot.sum = static_cast<double>(sum_micros_.load(std::memory_order_relaxed)) / kMicros;
  return snapshot;
}

// Bounds must stay in ascending order, since Observe does a binary search over them. The vector is
// never freed, so the reference remains valid during static destruction.
const std::vector<double>& LatencyBuckets() {
  static const auto* buckets = new std::vector<double>{
      0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
      0.5,     1,      2.5};
  return *buckets;
}

const std::vector<double>& SizeBuckets() {
  static const auto* buckets =
      new std::vector<double>{1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000};
  return *buckets;
}

// ---- Registry ----

struct Registry::Family {
  // The map matching `type` is the one that gets filled, as FamilyOf aborts before another type
  // could reach a different map. Series are never erased, which is what lets callers keep
  // references for the registry's lifetime.
  std::string help;
  int type;
  std::map<Labels, std::unique_ptr<Counter>> counters;
  std::map<Labels, std::unique_ptr<Gauge>> gauges;
  std::map<Labels, std::unique_ptr<Histogram>> histograms;
};

// Holds a plain pointer back to the registry, so the registry must outlive any Collect call.
class Registry::Source : public prometheus::Collectable {
 public:
  explicit Source(Registry* registry) : registry_(registry) {}
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  Registry* registry_;
};

Registry::Registry() : source_(std::make_shared<Source>(this)) {}

// Defined here because destroying the families needs the complete Family type, which the header
// only declares.
Registry::~Registry() = default;

// The first request for a name fixes its help text; help passed later is ignored, while a
// differing type aborts. The caller must hold mu_.
Registry::Family& Registry::FamilyOf(std::string_view name, std::string_view help, int type) {
  auto it = families_.find(name);
  if (it == families_.end()) {
    it = families_.emplace(std::string(name), std::make_unique<Family>()).first;
    it->second->help = std::string(help);
    it->second->type = type;
  }
  if (it->second->type != type) {
    std::fprintf(stderr, "metric '%.*s' asked for as two types\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  return *it->second;
}

// The lock covers lookup and creation, not later updates through the reference. Labels compare as
// an ordered list, so the same pairs in another order make a second series.
Counter& Registry::GetCounter(std::string_view name, std::string_view help, const Labels& labels) {
  absl::MutexLock lock(&mu_);
  auto& slot = FamilyOf(name, help, kCounter).counters[labels];
  if (!slot) slot = std::make_unique<Counter>();
  return *slot;
}

Gauge& Registry::GetGauge(std::string_view name, std::string_view help, const Labels& labels) {
  absl::MutexLock lock(&mu_);
  auto& slot = FamilyOf(name, help, kGauge).gauges[labels];
  if (!slot) slot = std::make_unique<Gauge>();
  return *slot;
}

// `bounds` matters only when the series is created; a later call with other bounds gets the
// existing histogram unchanged.
Histogram& Registry::GetHistogram(std::string_view name, std::string_view help,
                                  const std::vector<double>& bounds, const Labels& labels) {
  absl::MutexLock lock(&mu_);
  auto& slot = FamilyOf(name, help, kHistogram).histograms[labels];
  if (!slot) slot = std::make_unique<Histogram>(bounds);
  return *slot;
}

// Drops the collector this handle already owns before taking over the other one, then leaves the
// source empty so that its destructor removes nothing. The move constructor relies on this too,
// starting from a null registry_.
Registry::CollectorHandle& Registry::CollectorHandle::operator=(CollectorHandle&& other) noexcept {
  if (this != &other) {
    Reset();
    registry_ = std::exchange(other.registry_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

// Waits for a running scrape, so once it returns the callback is neither running nor called again,
// and what it captured may be destroyed. A callback must not destroy a handle of its own registry
// or add a collector: the mutex is not reentrant and would deadlock.
void Registry::CollectorHandle::Reset() {
  if (registry_ == nullptr) return;
  absl::MutexLock lock(&registry_->collectors_mu_);
  registry_->collectors_.erase(id_);
  registry_ = nullptr;
}

Registry::CollectorHandle Registry::AddCollector(std::function<void()> refresh) {
  absl::MutexLock lock(&collectors_mu_);
  const uint64_t id = ++next_collector_;
  collectors_[id] = std::move(refresh);
  return CollectorHandle(this, id);
}

void Registry::RunCollectors() {
  // Held while they run, so that a component removing its collector waits
  // for a scrape that is reading it.
  absl::MutexLock lock(&collectors_mu_);
  for (auto& [id, refresh] : collectors_) refresh();
}

std::vector<prometheus::MetricFamily> Registry::Source::Collect() const {
  // Runs before mu_ is taken, because a callback may call GetGauge or its siblings, which lock mu_
  // themselves.
  registry_->RunCollectors();
  std::vector<prometheus::MetricFamily> out;
  absl::MutexLock lock(&registry_->mu_);
  for (const auto& [name, family] : registry_->families_) {
    prometheus::MetricFamily pf;
    pf.name = name;
    pf.help = family->help;
    pf.type = PromType(family->type);
    for (const auto& [labels, counter] : family->counters) {
      prometheus::ClientMetric m;
      m.label = PromLabels(labels);
      m.counter.value = static_cast<double>(counter->Value());
      pf.metric.push_back(std::move(m));
    }
    for (const auto& [labels, gauge] : family->gauges) {
      prometheus::ClientMetric m;
      m.label = PromLabels(labels);
      m.gauge.value = gauge->Value();
      pf.metric.push_back(std::move(m));
    }
    for (const auto& [labels, histogram] : family->histograms) {
      prometheus::ClientMetric m;
      m.label = PromLabels(labels);
      const Histogram::Snapshot snapshot = histogram->Read();
      m.histogram.sample_count = snapshot.count;
      m.histogram.sample_sum = snapshot.sum;
      for (size_t i = 0; i < snapshot.bounds.size(); ++i) {
        m.histogram.bucket.push_back({snapshot.cumulative[i], snapshot.bounds[i]});
      }
      // The loop above covers the finite bounds; the +Inf bucket is added explicitly and equals
      // the sample count.
      m.histogram.bucket.push_back({snapshot.count, std::numeric_limits<double>::infinity()});
      pf.metric.push_back(std::move(m));
    }
    out.push_back(std::move(pf));
  }
  return out;
}

std::string Registry::Scrape() {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, source_->Collect());
  return out.str();
}

Registry& Default() {
  static Registry* registry = new Registry();
  return *registry;
}

// ---- process ----

namespace {

// Counts the entries of /proc/self/fd, skipping "." and "..". With descriptors 0, 1 and 2 open,
// the listing shows four because opendir holds one, and the result is 3. Returns 0 if the
// directory cannot be opened.
int64_t OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  int64_t n = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the listing's own descriptor
}

}  // namespace

Registry::CollectorHandle AddProcessMetrics(Registry& registry) {
  registry
      .GetGauge("tarsk_index_build_info", "Version and commit of the running build, always 1",
                {{"version", std::string(consts::kVersion)}, {"commit", TARSK_COMMIT}})
      .Set(1);
  // Read from the clock once, at this call; scrapes do not refresh it.
  registry.GetGauge("tarsk_index_start_time_seconds", "When the process started, Unix seconds")
      .Set(static_cast<double>(std::time(nullptr)));
  Gauge& rss = registry.GetGauge("tarsk_index_resident_memory_bytes",
                                 "Resident memory of the process");
  // The node's own memory apart from the pages of files it maps, which the
  // system reclaims at will: what a memory limit should be set against.
  Gauge& anon = registry.GetGauge(
      "tarsk_index_resident_memory_anonymous_bytes",
      "Resident memory the process allocated itself (heap, stacks), without mapped files");
  Gauge& file = registry.GetGauge(
      "tarsk_index_resident_memory_file_bytes",
      "Resident pages of files the process maps (its executable and libraries, memory-mapped "
      "store files)");
  Gauge& fds = registry.GetGauge("tarsk_index_open_fds", "Open file descriptors of the process");
  Gauge& threads = registry.GetGauge("tarsk_index_threads", "Threads of the process");
  // Capturing references is sound because series live as long as the registry. The caller must
  // keep the returned handle, or these gauges stop being refreshed.
  return registry.AddCollector([&rss, &anon, &file, &fds, &threads] {
    rss.Set(static_cast<double>(base::files::ProcSelfStatus("VmRSS:")) * 1024);
    anon.Set(static_cast<double>(base::files::ProcSelfStatus("RssAnon:")) * 1024);
    file.Set(static_cast<double>(base::files::ProcSelfStatus("RssFile:")) * 1024);
    fds.Set(static_cast<double>(OpenDescriptors()));
    threads.Set(static_cast<double>(base::files::ProcSelfStatus("Threads:")));
  });
}

// ---- settings ----

base::Result<Settings> LoadSettings(const std::string& configs_dir) {
  const std::string path = configs_dir + "/" + kSettingsFile;
  Settings settings;
  const std::string default_text =
      "# Where the node serves its metrics in the Prometheus text format:\n"
      "# \"host:port\", or \"off\" for no endpoint.\n"
      "metrics.listen: \"" + std::string(Settings::kDefaultListen) + "\"\n";
  base::Result<std::string> in = base::files::ReadOrCreateFile(path, default_text, 0644);
  if (!in.ok()) return in.error();
  const std::string invalid = path + ": invalid 'metrics.listen': ";
  static constexpr std::string_view kKnownKeys[] = {"metrics.listen"};
  base::Result<YAML::Node> root = settingsfile::Load(path, *in, kKnownKeys);
  if (!root.ok()) return root.error();
  try {
    const YAML::Node listen = (*root)["metrics.listen"];
    // A missing or null key keeps the default address.
    if (!listen || listen.IsNull()) return settings;
    if (!listen.IsScalar()) return base::Error::New(invalid + "expected a text");
    settings.listen = listen.Scalar();
  } catch (const YAML::Exception& e) {
    return base::Error::New(path + ": " + e.what());
  }
  // Must come before the address check, since "off" is not a host and port.
  if (settings.off()) return settings;
  auto hp = iputils::SplitHostPort(settings.listen, /*allow_zero_port=*/true);
  if (!hp || !iputils::IsValid(hp->host)) {
    return base::Error::New(invalid + "expected \"host:port\" with an IP address, or \"off\"");
  }
  return settings;
}

// ---- endpoint ----

struct Endpoint::Impl {
  std::unique_ptr<prometheus::Exposer> exposer;
};

Endpoint::Endpoint(std::unique_ptr<Impl> impl, std::string address)
    : impl_(std::move(impl)), address_(std::move(address)) {}

// Defined where Impl is complete, as unique_ptr requires; destroying the exposer ends the serving.
Endpoint::~Endpoint() = default;

base::Result<std::unique_ptr<Endpoint>> Endpoint::Listen(const std::string& address,
                                                         Registry& registry) {
  auto hp = iputils::SplitHostPort(address, /*allow_zero_port=*/true);
  if (!hp || !iputils::IsValid(hp->host)) {
    return base::Error::New("invalid metrics address '" + address + "'");
  }
  const std::string host = configutils::QuoteIP(hp->host);
  auto impl = std::make_unique<Impl>();
  // The exposer's constructor throws when it cannot listen. The exception is turned into an error
  // result here, with the reason obtained from BindFailure.
  try {
    impl->exposer = std::make_unique<prometheus::Exposer>(host + ":" + std::to_string(hp->port), 2);
  } catch (...) {
    return base::Error::New("listen tcp " + host + ":" + std::to_string(hp->port) + ": " +
                            iputils::BindFailure(hp->host, hp->port));
  }
  impl->exposer->RegisterCollectable(registry.source());
  // With port 0 the system picks the port, so the real one is asked for and reported by address();
  // the requested port is the fallback if the list is empty.
  const std::vector<int> ports = impl->exposer->GetListeningPorts();
  const int port = ports.empty() ? hp->port : ports.front();
  return std::unique_ptr<Endpoint>(
      new Endpoint(std::move(impl), host + ":" + std::to_string(port)));
}

}  // namespace tarsk::metrics
