#include "stores/key_store_manager.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "absl/cleanup/cleanup.h"
#include "fasttime/fasttime.h"
#include "fnv/fnv.h"
#include "kvstore/table.h"
#include "kvstore/tuning.h"
#include "mem/mem.h"
#include "metrics/metrics.h"
#include "remotelogs/remotelogs.h"
#include "stores/read_rule.h"

namespace tarsk::stores {

namespace {

constexpr std::string_view kTag = "KEY_STORE_MANAGER";
// Operations a worker takes from the queue at once; grouped by shard, each
// group is applied in one write transaction, which multiplies the apply rate
// over one transaction per operation.
constexpr size_t kApplyBatch = 4096;

int DefaultWorkers() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

// What a queued operation holds in memory: its key and its place in a queue.
size_t OpBytes(const KeyOp& op) { return sizeof(KeyOp) + op.key.size(); }

}  // namespace

std::optional<std::pair<double, double>> SystemLoadAverage() {
  double load[3];
  if (getloadavg(load, 3) < 2) return std::nullopt;
  return std::make_pair(load[0], load[1]);
}

int PurgeCountForLoad(std::optional<std::pair<double, double>> load) {
  if (!load.has_value()) return 50;
  auto [one, five] = *load;
  int count = (one < 3 && five < 3) ? 100 : 50;
  if (one > 20 && five > 20) count = 20;
  return count;
}

int ShardOf(std::string_view hash) {
  return static_cast<int>(fnv::HashCodePoints(hash) % kShards);
}

std::string EntryKey(std::string_view hash, uint64_t nodeId) {
  std::string key;
  key.reserve(hash.size() + 8);
  key.append(hash);
  for (int shift = 56; shift >= 0; shift -= 8) {
    key.push_back(static_cast<char>((nodeId >> shift) & 0xFF));
  }
  return key;
}

// Every series resolved once; the queue's updates are relaxed atomic adds,
// and the rest is read from the manager when the metrics are scraped.
struct KeyStoreManager::Metrics {
  explicit Metrics(metrics::Registry& r)
      : registry(r),
        accepted(r.GetCounter("tarsk_index_queue_accepted_total",
                              "Writes and deletes taken into the operation queue")),
        dropped(r.GetCounter("tarsk_index_queue_dropped_total",
                             "Writes and deletes dropped because the operation queue was full")),
        apply_batch(r.GetHistogram("tarsk_index_queue_apply_batch_size",
                                   "Operations a queue worker applies at once",
                                   metrics::SizeBuckets())),
        apply_duration(r.GetHistogram("tarsk_index_queue_apply_duration_seconds",
                                      "Time a queue worker takes to apply one batch",
                                      metrics::LatencyBuckets())) {}

  // What one scrape reads from the manager.
  struct Reading {
    uint64_t applied = 0;
    size_t depth = 0, depth_bytes = 0, capacity = 0;
    PurgeStats sweep;
    StoreStats store;
  };
  // A series read at scrape time: a counter when `total` is set, else a gauge.
  struct Scraped {
    std::string_view name, help;
    metrics::Labels labels;
    uint64_t (*total)(const Reading&);
    double (*value)(const Reading&);
  };
  static const std::vector<Scraped>& ScrapedSeries() {
    using R = const Reading&;
    static const auto* series = new std::vector<Scraped>{
        {"tarsk_index_queue_applied_total",
         "Queued operations applied to the store, failed ones included", {},
         [](R r) { return r.applied; }, nullptr},
        {"tarsk_index_queue_depth", "Operations waiting in the queue", {}, nullptr,
         [](R r) { return static_cast<double>(r.depth); }},
        {"tarsk_index_queue_bytes", "Memory the operations waiting in the queue take", {},
         nullptr, [](R r) { return static_cast<double>(r.depth_bytes); }},
        {"tarsk_index_queue_capacity", "Operations the queue holds before it drops", {}, nullptr,
         [](R r) { return static_cast<double>(r.capacity); }},
        {"tarsk_index_sweep_passes_total", "Expiry sweep passes over all shards", {},
         [](R r) { return r.sweep.passes; }, nullptr},
        {"tarsk_index_sweep_visited_total", "Entries the expiry sweep looked at", {},
         [](R r) { return r.sweep.visited; }, nullptr},
        {"tarsk_index_sweep_removed_total", "Expired entries the sweep deleted", {},
         [](R r) { return r.sweep.removed; }, nullptr},
        {"tarsk_index_sweep_last_cycle_seconds",
         "Time the last full sweep cycle over all shards took (0 until one ended)", {}, nullptr,
         [](R r) { return r.sweep.lastCycleSeconds; }},
        {"tarsk_index_sweep_cycle_age_seconds", "Time the sweep cycle under way has run", {},
         nullptr, [](R r) { return r.sweep.cycleAgeSeconds; }},
        {"tarsk_index_store_live_data_bytes", "Table files holding live data, all shards", {},
         nullptr, [](R r) { return static_cast<double>(r.store.liveDataBytes); }},
        {"tarsk_index_store_memtable_bytes",
         "Write buffers of all shards, active and awaiting flush", {}, nullptr,
         [](R r) { return static_cast<double>(r.store.memtableBytes); }},
        {"tarsk_index_store_estimated_entries",
         "The engine's estimate of stored entries, all shards", {}, nullptr,
         [](R r) { return static_cast<double>(r.store.estimatedEntries); }},
        {"tarsk_index_store_pending_compaction_bytes",
         "Bytes the engine estimates compaction still has to rewrite", {}, nullptr,
         [](R r) { return static_cast<double>(r.store.pendingCompactionBytes); }},
        {"tarsk_index_store_running_compactions", "Compactions the engine runs now, all shards",
         {}, nullptr, [](R r) { return static_cast<double>(r.store.runningCompactions); }},
        {"tarsk_index_store_write_stalls_total", "Times the engine slowed or stopped writes", {},
         [](R r) { return r.store.writeStalls; }, nullptr},
        {"tarsk_index_holder_cache_reads_total",
         "readKey lookups by whether the holder cache answered", {{"result", "hit"}},
         [](R r) { return r.store.holderCacheHits; }, nullptr},
        {"tarsk_index_holder_cache_reads_total",
         "readKey lookups by whether the holder cache answered", {{"result", "miss"}},
         [](R r) { return r.store.holderCacheMisses; }, nullptr},
        {"tarsk_index_holder_cache_bytes", "Estimated memory the holder cache holds, all shards",
         {}, nullptr, [](R r) { return static_cast<double>(r.store.holderCacheBytes); }},
    };
    return *series;
  }

  // Starts reading the manager at scrape time; only once its shards are
  // open, since the engine's figures come from them.
  void Collect(KeyStoreManager* owner) {
    struct Bound {
      const Scraped* series;
      metrics::Counter* counter;
      metrics::Gauge* gauge;
    };
    std::vector<Bound> bound;
    for (const Scraped& s : ScrapedSeries()) {
      if (s.total != nullptr) {
        bound.push_back({&s, &registry.GetCounter(s.name, s.help, s.labels), nullptr});
      } else {
        bound.push_back({&s, nullptr, &registry.GetGauge(s.name, s.help, s.labels)});
      }
    }
    const size_t queue_capacity = owner->options_.queue_capacity;
    collector = registry.AddCollector([owner, queue_capacity, bound = std::move(bound)] {
      const Reading reading{.applied = owner->AppliedOps(),
                            .depth = owner->QueueSize(),
                            .depth_bytes = owner->QueueBytes(),
                            .capacity = queue_capacity,
                            .sweep = owner->purgeStats(),
                            .store = owner->Stats()};
      for (const Bound& b : bound) {
        if (b.counter != nullptr) {
          b.counter->Set(b.series->total(reading));
        } else {
          b.gauge->Set(b.series->value(reading));
        }
      }
    });
  }
  metrics::Registry& registry;
  metrics::Counter& accepted;
  metrics::Counter& dropped;
  metrics::Histogram& apply_batch;
  metrics::Histogram& apply_duration;
  metrics::Registry::CollectorHandle collector;
};

KeyStoreManager::KeyStoreManager(KeyStoreManagerOptions options) : options_(std::move(options)) {
  if (options_.workers <= 0) options_.workers = DefaultWorkers();
  if (!options_.unix_now) options_.unix_now = fasttime::UnixNow;
  // One block cache and one write-buffer budget for all shards.
  if (!options_.shard_factory && options_.shard_options.block_cache_bytes.has_value() &&
      options_.shard_options.memory == nullptr) {
    options_.shard_options.memory = kvstore::EngineMemory::New(
        *options_.shard_options.block_cache_bytes,
        kvstore::EngineMemoryBudgetForCeiling(mem::MemoryCeilingBytes()).write_buffer_bytes);
  }
  for (int i = 0; i < kShards; ++i) {
    if (options_.shard_factory) {
      stores_[i] = options_.shard_factory(i);
      continue;
    }
    auto store = std::make_unique<KeyStore>(options_.dir, "keys" + std::to_string(i),
                                            options_.shard_options);
    store->SetTestHooks(options_.test_hooks);
    stores_[i] = std::move(store);
  }
  // Operations may be queued before Open; they wait for the workers.
  for (int i = 0; i < options_.workers; ++i) queues_.push_back(std::make_unique<WorkerQueue>());
  if (options_.metrics != nullptr) metrics_ = std::make_unique<Metrics>(*options_.metrics);
}

KeyStoreManager::~KeyStoreManager() {
  stopWorkers();
  for (std::thread& t : threads_) t.join();
  metrics_.reset();  // after the workers: they count into it; a scrape then stops reading
}

void KeyStoreManager::stopWorkers() {
  stop_.Stop();
  for (auto& queue : queues_) {
    absl::MutexLock lock(&queue->mu);
    queue->stopping = true;
  }
}

base::Error KeyStoreManager::Open() {
  if (base::Error err = runBatch([](Shard& s) { return s.Open(); }); !err.ok()) return err;
  if (options_.start_purge) threads_.push_back(goman::Spawn([this] { purgeLoop(); }));
  for (auto& queue : queues_) {
    threads_.push_back(goman::Spawn([this, q = queue.get()] { workerLoop(*q); }));
  }
  if (metrics_) metrics_->Collect(this);
  return {};
}

base::Error KeyStoreManager::SetKey(std::string_view key, uint64_t expiresAt) {
  return stores_[ShardOf(HashOf(key))]->SetKey(key, expiresAt);
}

base::Error KeyStoreManager::DeleteKey(std::string_view key) {
  return stores_[ShardOf(HashOf(key))]->DeleteKey(key);
}

bool KeyStoreManager::offer(KeyOp op) {
  const auto drop = [this] {
    if (metrics_) metrics_->dropped.Inc();
    return false;
  };
  if (draining_.load(std::memory_order_acquire)) return drop();
  // Reserve a place under the shared bounds first; give it back when full.
  const size_t bytes = OpBytes(op);
  if (queued_.fetch_add(1, std::memory_order_relaxed) >= options_.queue_capacity) {
    queued_.fetch_sub(1, std::memory_order_relaxed);
    return drop();
  }
  if (queued_bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes >
      options_.queue_capacity_bytes) {
    queued_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    queued_.fetch_sub(1, std::memory_order_relaxed);
    return drop();
  }
  op.shard = ShardOf(HashOf(op.key));
  WorkerQueue& queue = *queues_[static_cast<size_t>(op.shard) % queues_.size()];
  {
    absl::MutexLock lock(&queue.mu);
    // Checked again under the queue's lock: Drain sets the flag before it
    // takes the lock, so what gets in here is still in the queue when Drain
    // waits for it to empty.
    if (!draining_.load(std::memory_order_acquire)) {
      queue.ops.push_back(std::move(op));
      if (metrics_) metrics_->accepted.Inc();
      return true;
    }
  }
  queued_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  queued_.fetch_sub(1, std::memory_order_relaxed);
  return drop();
}

bool KeyStoreManager::SetKeyAsync(std::string key, uint64_t expiresAt) {
  // The store refuses such keys whatever happens; holding one in the queue
  // would only take memory from writes that can succeed.
  if (key.size() > kvstore::kMaxKeyLength) {
    applied_.fetch_add(1, std::memory_order_relaxed);
    if (!isClosed()) {
      remotelogs::Error(kTag, "set key failed: " + kvstore::KeyTooLongError().message());
    }
    return true;
  }
  return offer({.key = std::move(key), .expiresAt = expiresAt});
}

bool KeyStoreManager::DeleteKeyAsync(std::string key) {
  return offer({.key = std::move(key), .isDeleted = true});
}

DrainResult KeyStoreManager::Drain(absl::Duration bound) {
  absl::MutexLock drain_lock(&drain_mu_);
  if (drained_) return drain_result_;
  const absl::Time deadline = absl::Now() + bound;
  const uint64_t applied_before = applied_.load(std::memory_order_relaxed);
  draining_.store(true, std::memory_order_release);
  for (auto& queue : queues_) {
    absl::MutexLock lock(&queue->mu);
    queue->flushing = true;
  }
  uint64_t left = 0;
  for (auto& queue : queues_) {
    absl::MutexLock lock(&queue->mu);
    queue->mu.AwaitWithDeadline(absl::Condition(
                                    +[](WorkerQueue* q) ABSL_EXCLUSIVE_LOCKS_REQUIRED(q->mu) {
                                      return q->ops.empty() && q->applying == 0;
                                    },
                                    queue.get()),
                                deadline);
    left += queue->ops.size() + queue->applying;
  }
  // Nothing is left to apply, or nothing more may be: either way the workers
  // and the sweep end here rather than race the stores' closing. A worker
  // still inside a slow apply finishes that batch on its own.
  stopWorkers();
  drain_result_ = {.applied = applied_.load(std::memory_order_relaxed) - applied_before,
                   .left = left};
  drained_ = true;
  if (left > 0) {
    remotelogs::Error(kTag, "stop: " + std::to_string(left) +
                                " queued operations could not be applied within " +
                                absl::FormatDuration(bound) + " and are lost");
  } else if (drain_result_.applied > 0) {
    remotelogs::Println(kTag, "stop: applied " + std::to_string(drain_result_.applied) +
                                  " queued operations");
  }
  return drain_result_;
}

PurgeStats KeyStoreManager::purgeStats() const {
  PurgeStats stats{purge_passes_.load(std::memory_order_relaxed),
                   purge_visited_.load(std::memory_order_relaxed),
                   purge_removed_.load(std::memory_order_relaxed)};
  absl::MutexLock lock(&cycle_mu_);
  stats.lastCycleSeconds = absl::ToDoubleSeconds(last_cycle_);
  stats.cycleAgeSeconds = absl::ToDoubleSeconds(absl::Now() - cycle_start_);
  return stats;
}

StoreStats KeyStoreManager::Stats() const {
  StoreStats total;
  for (const auto& store : stores_) {
    const StoreStats s = store->Stats();
    total.liveDataBytes += s.liveDataBytes;
    total.memtableBytes += s.memtableBytes;
    total.estimatedEntries += s.estimatedEntries;
    total.pendingCompactionBytes += s.pendingCompactionBytes;
    total.runningCompactions += s.runningCompactions;
    total.writeStalls += s.writeStalls;
    total.holderCacheHits += s.holderCacheHits;
    total.holderCacheMisses += s.holderCacheMisses;
    total.holderCacheBytes += s.holderCacheBytes;
  }
  return total;
}

std::pair<uint64_t, base::Error> KeyStoreManager::GetKey(std::string_view hash, uint64_t nodeId,
                                                         uint64_t nodeGroupId) const {
  const ReadRule rule(nodeId, nodeGroupId, options_.registry, ReaderNow());
  HolderList holders;
  base::Error err = stores_[ShardOf(hash)]->ReadHolders(hash, rule.now(), &holders);
  return rule.Answer(holders, std::move(err));
}

void KeyStoreManager::GetKeyAsync(std::string_view hash, uint64_t nodeId, uint64_t nodeGroupId,
                                  GetKeyCallback done) const {
  const ReadRule rule(nodeId, nodeGroupId, options_.registry, ReaderNow());
  const Shard& shard = *stores_[ShardOf(hash)];
  HolderList holders;
  base::Error err;
  // Answered at hand, the read allocates no callback of its own.
  if (shard.ReadHoldersAtHand(hash, rule.now(), &holders, &err)) {
    auto [found, answer_err] = rule.Answer(holders, std::move(err));
    done(found, std::move(answer_err));
    return;
  }
  shard.ReadHoldersAsync(hash, rule.now(),
                         [rule, done = std::move(done)](std::span<const Holder> read,
                                                        base::Error read_err) mutable {
                           auto [found, answer_err] = rule.Answer(read, std::move(read_err));
                           done(found, std::move(answer_err));
                         });
}

base::Result<std::vector<Holder>> KeyStoreManager::Holders(std::string_view hash) const {
  return Holders(hash, ReaderNow());
}

base::Result<std::vector<Holder>> KeyStoreManager::Holders(std::string_view hash,
                                                            uint64_t now) const {
  HolderList holders;
  if (base::Error err = stores_[ShardOf(hash)]->ReadHolders(hash, now, &holders); !err.ok()) {
    return err;
  }
  return std::vector<Holder>(holders.begin(), holders.end());
}

base::Error KeyStoreManager::PurgeExpiredKeys(int count) {
  const absl::Cleanup counted = [this] { purge_passes_.fetch_add(1, std::memory_order_relaxed); };
  return runBatch([this, count](Shard& s) {
    PurgeCounts counts;
    base::Error err = s.PurgeExpiredKeys(count, &counts);
    purge_visited_.fetch_add(static_cast<uint64_t>(counts.visited), std::memory_order_relaxed);
    purge_removed_.fetch_add(static_cast<uint64_t>(counts.removed), std::memory_order_relaxed);
    if (counts.wrapped) {
      // A cycle ends when every shard has been swept to its end once.
      absl::MutexLock lock(&cycle_mu_);
      for (int i = 0; i < kShards; ++i) {
        if (stores_[i].get() == &s) wrapped_[i] = true;
      }
      if (std::all_of(wrapped_.begin(), wrapped_.end(), [](bool w) { return w; })) {
        const absl::Time now = absl::Now();
        last_cycle_ = now - cycle_start_;
        cycle_start_ = now;
        wrapped_.fill(false);
      }
    }
    return err;
  });
}

base::Error KeyStoreManager::Compact() {
  return runBatch([](Shard& s) { return s.Compact(); });
}

base::Error KeyStoreManager::Close() {
  return runBatch([](Shard& s) { return s.Close(); });
}

bool KeyStoreManager::isClosed() const {
  for (const auto& s : stores_) {
    if (s->IsClosed()) return true;
  }
  return false;
}

base::Error KeyStoreManager::runBatch(const std::function<base::Error(Shard&)>& fn) {
  absl::Mutex mu;
  base::Error first;
  std::vector<std::thread> threads;
  threads.reserve(kShards);
  for (auto& store : stores_) {
    threads.emplace_back([&, s = store.get()] {
      base::Error err = fn(*s);
      if (!err.ok()) {
        absl::MutexLock lock(&mu);
        if (first.ok()) first = err;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return first;
}

void KeyStoreManager::workerLoop(WorkerQueue& queue) {
  // Named so that per-thread views (top -H, perf, the bench's CPU split) tell
  // the cost of storing writes apart from serving calls.
  pthread_setname_np(pthread_self(), kApplyThreadName);
  std::vector<KeyOp> ops;
  ops.reserve(kApplyBatch);
  while (true) {
    {
      absl::MutexLock lock(&queue.mu);
      queue.mu.Await(absl::Condition(
          +[](WorkerQueue* q) ABSL_EXCLUSIVE_LOCKS_REQUIRED(q->mu) {
            return q->stopping || !q->ops.empty();
          },
          &queue));
      // Once work is there, let more gather for a moment: one commit of many
      // operations costs far less than one each, and producers stop waking
      // this thread for every operation. Callers are answered before their
      // writes are applied anyway; a stop that drains the queue cuts it short.
      queue.mu.AwaitWithTimeout(absl::Condition(
                                    +[](WorkerQueue* q) ABSL_EXCLUSIVE_LOCKS_REQUIRED(q->mu) {
                                      return q->stopping || q->flushing ||
                                             q->ops.size() >= kApplyBatch;
                                    },
                                    &queue),
                                options_.apply_linger);
      if (queue.stopping) return;
      const size_t n = std::min(kApplyBatch, queue.ops.size());
      for (size_t i = 0; i < n; ++i) {
        ops.push_back(std::move(queue.ops.front()));
        queue.ops.pop_front();
      }
      queue.applying = n;
    }
    size_t bytes = 0;
    for (const KeyOp& op : ops) bytes += OpBytes(op);
    queued_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    queued_.fetch_sub(ops.size(), std::memory_order_relaxed);
    const absl::Time start = absl::Now();
    goman::Guard("key store apply", [&] { applyBatch(ops); });
    applied_.fetch_add(ops.size(), std::memory_order_relaxed);
    if (metrics_) {
      metrics_->apply_batch.Observe(static_cast<double>(ops.size()));
      metrics_->apply_duration.Observe(absl::ToDoubleSeconds(absl::Now() - start));
    }
    ops.clear();
    absl::MutexLock lock(&queue.mu);
    queue.applying = 0;
  }
}

void KeyStoreManager::applyBatch(std::vector<KeyOp>& ops) {
  // Group by shard, keeping queue order within each shard.
  std::array<std::vector<const KeyOp*>, kShards> groups;
  for (const KeyOp& op : ops) {
    if (op.key.size() < 8) continue;  // no caller builds such keys
    groups[op.shard].push_back(&op);
  }
  const auto report = [this](const KeyOp& op, const base::Error& err) {
    if (isClosed()) return;
    remotelogs::Error(kTag,
                      (op.isDeleted ? "delete key failed: " : "set key failed: ") + err.message());
  };
  for (int shard = 0; shard < kShards; ++shard) {
    std::vector<const KeyOp*>& group = groups[shard];
    if (group.empty()) continue;
    // The engine's in-memory table finds where a key goes from where the
    // previous one went, so keys in order cost it a fraction of random ones.
    // Stable: of two operations on one key, the later must still win.
    std::stable_sort(group.begin(), group.end(),
                     [](const KeyOp* a, const KeyOp* b) { return a->key < b->key; });
    stores_[shard]->Apply(group, report);
  }
}

void KeyStoreManager::purgeLoop() {
  // Passes never overlap; ticks that fall due during a long pass collapse
  // into one that starts right after it.
  absl::Time next = absl::Now() + options_.purge_interval;
  while (!stop_.WaitFor(next - absl::Now())) {
    const int count = PurgeCountForLoad(options_.load_average ? options_.load_average()
                                                              : std::nullopt);
    goman::Guard("key store sweep", [&] {
      base::Error err = PurgeExpiredKeys(count);
      if (!err.ok() && !isClosed()) {
        remotelogs::Error(kTag, "purge expired keys failed: " + err.message());
      }
    });
    next = std::max(next + options_.purge_interval, absl::Now());
  }
}

}  // namespace tarsk::stores
