/*
 * Holds the map of registered nodes and answers look-ups from it. Entries come from direct
 * registrations, from the cache file at start and from what other index nodes share. One mutex
 * guards the map and the plain fields of its entries: look-ups take it shared, changes to the map
 * take it exclusively. A direct registration is also queued for the publisher, while a ticker
 * thread runs the health passes. Sharing has to be set up before the start, since the publisher
 * starts no thread without a store.
 */
#include "nodestatus/manager.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/bootstrap.h"
#include "base/files.h"
#include "events/events.h"
#include "fasttime/fasttime.h"
#include "metrics/metrics.h"
#include "nodestatus/manager_metrics.h"
#include "remotelogs/remotelogs.h"

namespace tarsk::nodestatus {

namespace {

constexpr std::string_view kTag = "NODE_STATUS_MANAGER";

}  // namespace

Manager::Manager(ManagerOptions options) : options_(std::move(options)) {
  if (options_.workers <= 0) {
    // hardware_concurrency() may return 0 when the count is unknown; the floor of 1 keeps a worker
    // for the pass.
    options_.workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  if (!options_.unix_now) options_.unix_now = fasttime::UnixNow;
  // Built in the body, once the mutex and map exist, because the collector it registers reads them
  // through counts().
  if (options_.metrics != nullptr) metrics_ = std::make_unique<Metrics>(*options_.metrics, this);
}

// Members are destroyed in reverse order of declaration, so without the explicit reset the map and
// mutex would go before the metrics whose collector reads them.
Manager::~Manager() {
  Stop();
  metrics_.reset();  // after the passes: they count into it
}

void Manager::Add(uint64_t nodeId, uint64_t nodeGroupId, const std::string& ip) {
  const int64_t now = options_.unix_now();
  if (metrics_) metrics_->registrations.Inc();
  absl::MutexLock lock(&mu_);
  // A known node's entry is changed in place, not replaced, so a pass already holding the pointer
  // sees the new stamp and drops its outdated verdict.
  std::shared_ptr<Status>& entry = m_[nodeId];
  if (!entry) {
    entry = std::make_shared<Status>();
    entry->Id = nodeId;
  }
  entry->NodeGroupId = nodeGroupId;
  entry->IP = ip;
  entry->UpdatedAt = now;
  entry->IsOk.store(true);
  // Queued while mu_ is still held, so two concurrent registrations of one node reach the queue in
  // the order they reached the map. This fixes the lock order: the registry's first, then the
  // publisher's.
  publisher_.Queue({nodeId, nodeGroupId, ip, now});
}

void Manager::Share(std::shared_ptr<SharedRegistrations> shared) {
  publisher_.Share(std::move(shared));
}

void Manager::SyncShared() {
  publisher_.Sync(options_.unix_now() - kForgetAfter,
                  [this](const std::vector<Registration>& in) { MergeShared(in); });
}

// The newer stamp wins and a tie changes nothing: against an entry stamped 100, an incoming 100 is
// skipped and 101 is taken. Registrations of our own that come back from the store therefore have
// no effect. For a known node the health flag is left as it is, for the pass to judge.
void Manager::MergeShared(const std::vector<Registration>& registrations) {
  absl::MutexLock lock(&mu_);
  for (const Registration& r : registrations) {
    std::shared_ptr<Status>& entry = m_[r.Id];
    if (!entry) {
      entry = std::make_shared<Status>();
      entry->Id = r.Id;
      entry->IsOk.store(true);  // as a registration here: healthy until judged
    } else if (entry->UpdatedAt >= r.UpdatedAt) {
      continue;
    }
    entry->NodeGroupId = r.NodeGroupId;
    entry->IP = r.IP;
    entry->UpdatedAt = r.UpdatedAt;
  }
}

Verdict Manager::Judge(uint64_t nodeId, uint64_t nodeGroupId) const {
  absl::ReaderMutexLock lock(&mu_);
  auto it = m_.find(nodeId);
  if (it == m_.end()) return Verdict::kUnknown;
  if (it->second->NodeGroupId != nodeGroupId) return Verdict::kOtherGroup;
  // Relaxed order is enough, as the flag publishes no other data; the plain fields are protected
  // by the lock.
  if (!it->second->IsOk.load(std::memory_order_relaxed)) return Verdict::kUnhealthy;
  return Verdict::kEligible;
}

bool Manager::Check(uint64_t nodeId, uint64_t nodeGroupId) const {
  return Judge(nodeId, nodeGroupId) == Verdict::kEligible;
}

NodeView Manager::Describe(uint64_t nodeId) const {
  absl::ReaderMutexLock lock(&mu_);
  auto it = m_.find(nodeId);
  if (it == m_.end()) return NodeView{};
  const Status& s = *it->second;
  return NodeView{.known = true,
                  .NodeGroupId = s.NodeGroupId,
                  .IP = s.IP,
                  .IsOk = s.IsOk.load(),
                  .UpdatedAt = s.UpdatedAt,
                  .CheckedAt = s.CheckedAt.load()};
}

std::pair<std::string, bool> Manager::Find(uint64_t nodeId) const {
  absl::ReaderMutexLock lock(&mu_);
  auto it = m_.find(nodeId);
  if (it == m_.end()) return {"", false};
  return {it->second->IP, it->second->IsOk.load()};
}

size_t Manager::Size() const {
  absl::ReaderMutexLock lock(&mu_);
  return m_.size();
}

Manager::Counts Manager::counts() const {
  absl::ReaderMutexLock lock(&mu_);
  Counts counts{.nodes = m_.size()};
  // Both numbers come from one hold of the lock, so healthy cannot exceed nodes, which the metrics
  // rely on when subtracting.
  for (const auto& [id, status] : m_) counts.healthy += status->IsOk.load() ? 1 : 0;
  return counts;
}

void Manager::Start() {
  // A node killed while it saved left the save's temporary file beside the
  // cache; nobody else writes it (one node a root), and each kill would add one.
  base::files::RemoveWriteLeftovers(options_.cache_file);
  // Loading comes before the close handler is registered; otherwise an early close could save a
  // map without the cached nodes over the file.
  recover();
  events::OnClose([this] { Flush(); });
  publisher_.Start();
  ticker_ = goman::Spawn([this] {
    // Each pass starts one interval after the previous one started; a pass
    // that overruns is followed at once by the next, never overlapped.
    absl::Time next = absl::Now() + options_.interval;
    while (!stop_.WaitFor(next - absl::Now())) {
      goman::Guard("health pass", [this] { RunTest(); });
      // With a 5 s interval, a pass due at 10 s that takes 2 s leaves the next at 15 s. If it
      // takes 7 s, the next is due at 17 s, and the missed slot is not made up.
      next = std::max(next + options_.interval, absl::Now());
    }
  });
}

void Manager::Flush() {
  // Refused: what stays queued is in the cache file and is sent again by the
  // next start's passes.
  (void)publisher_.Publish();
  save();
}

// The signal must precede the join, which waits for the loop to see it. The joinable() check lets
// this run before Start or a second time, as the destructor may do.
void Manager::Stop() {
  stop_.Stop();
  publisher_.Stop();
  if (ticker_.joinable()) ticker_.join();
}

void Manager::recover() {
  std::optional<std::string> data = ReadCacheFile(options_.cache_file);
  if (!data) return;
  ParsedCache parsed = ParseCache(*data);
  {
    absl::MutexLock lock(&mu_);
    // Entries keep their saved stamp and health, so look-ups have answers before the first pass,
    // one interval away.
    for (auto& [key, status] : parsed.entries) m_[key] = std::move(status);
  }
  if (!parsed.error.empty()) remotelogs::Error(kTag, "recover from file failed: " + parsed.error);
}

void Manager::save() const {
  std::string out;
  {
    // The raw pointers are good only while the map keeps its entries, so the text is built under
    // the lock. The file is written after its release, so a slow disk does not hold up
    // registrations.
    absl::ReaderMutexLock lock(&mu_);
    std::vector<std::pair<uint64_t, const Status*>> nodes;
    nodes.reserve(m_.size());
    for (const auto& [id, status] : m_) nodes.emplace_back(id, status.get());
    out = EncodeCache(nodes);
  }
  if (base::Error err = WriteCacheFile(options_.cache_file, out); !err.ok()) {
    remotelogs::Error(kTag, "save into file failed: " + err.message());
  }
}

Manager& SharedManager() {
  static Manager* manager = new Manager({
      .cache_file = base::bootstrap::Root() + "/data/node-status.cache",
      .metrics = &metrics::Default(),
  });
  return *manager;
}

}  // namespace tarsk::nodestatus
