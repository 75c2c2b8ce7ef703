// The sharded key store: for every object hash, which edge nodes hold it and
// until when.
//
// Entries live in 20 shards, the shard chosen by the code-point FNV-1a of the
// hash: by default on-disk stores of the node's own (data/keys0.store ..
// keys19.store), or whatever `shard_factory` makes. Writes and deletes are
// queued and applied by background workers; reads run on the caller's thread;
// expired entries are swept once a second in small batches.
//
// Order: every shard is applied by exactly one worker (shard mod workers),
// from a queue of that worker's own, so operations on one entry take effect
// in the order they were queued. The queues share one bound: at most
// queue_capacity operations, and at most queue_capacity_bytes of them, wait in
// all of them together; an offer beyond either is dropped. A write whose
// entry key the store can never hold (over kvstore::kMaxKeyLength) fails at
// once, as its apply would, instead of taking room in the queue.
//
// Stop: Drain() applies what is queued before the stores close, so that what
// callers were told was taken is not lost to an ordinary stop.
//
// Table key of an entry: the hash bytes followed by the node id as 8 bytes,
// big-endian; value: the expiry in Unix seconds.
//
// Thread-safety: all public methods may be called from any thread once Open()
// has returned.
#ifndef TARSK_STORES_KEY_STORE_MANAGER_H_
#define TARSK_STORES_KEY_STORE_MANAGER_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/error.h"
#include "kvstore/errors.h"
#include "goman/goman.h"
#include "stores/key_store.h"
#include "stores/shard.h"

namespace tarsk::nodestatus {
class Manager;
}
namespace tarsk::metrics {
class Registry;
}

namespace tarsk::stores {

inline constexpr int kShards = 20;
inline constexpr size_t kQueueCapacity = 4194304;
// Memory the queued operations may take, keys and bookkeeping together.
inline constexpr size_t kQueueCapacityBytes = size_t{1} << 30;
// How long a stop waits for the queue to be applied.
inline constexpr absl::Duration kDefaultDrainBound = absl::Seconds(10);
// The name of the threads that apply queued operations to the shards (at most
// 15 characters, the system's limit).
inline constexpr const char* kApplyThreadName = "keys-apply";

// The 1- and 5-minute load averages, or nothing when they cannot be read.
using LoadAverageReader = std::function<std::optional<std::pair<double, double>>()>;
std::optional<std::pair<double, double>> SystemLoadAverage();

// Entries a purge pass visits per shard for the given load averages.
int PurgeCountForLoad(std::optional<std::pair<double, double>> load);

// The shard of a hash.
int ShardOf(std::string_view hash);

// hash + 8-byte big-endian node id.
std::string EntryKey(std::string_view hash, uint64_t nodeId);

struct KeyStoreManagerOptions {
  std::string dir;                                  // <root>/data/
  const nodestatus::Manager* registry = nullptr;    // answers Check for reads
  int workers = 0;                                  // queue workers; 0: logical processors
  absl::Duration purge_interval = absl::Seconds(1);
  bool start_purge = true;                          // tests drive PurgeExpiredKeys by hand
  LoadAverageReader load_average = SystemLoadAverage;
  size_t queue_capacity = kQueueCapacity;
  size_t queue_capacity_bytes = kQueueCapacityBytes;
  // How long a worker lets operations gather before it applies them: also the
  // longest a written entry stays invisible to reads. Sorted per shard, a
  // larger batch lands on neighbouring places of the engine's in-memory table,
  // which is where most of a write's cost goes under load.
  KeyStoreOptions shard_options = {};               // given to every on-disk shard
  ShardFactory shard_factory;                       // null: on-disk shards under dir
  absl::Duration apply_linger = absl::Milliseconds(100);
  KeyStoreTestHooks test_hooks = {};                // given to every on-disk shard
  metrics::Registry* metrics = nullptr;             // nullptr: nothing recorded
  // Unix seconds a read judges expiry by; empty: the clock cache
  // (fasttime::UnixNow). The shards' sweep and compactions keep to the clock
  // cache, and the sweep's cycle figures to real time, which they measure.
  std::function<int64_t()> unix_now = {};
};

// What Drain did.
struct DrainResult {
  uint64_t applied = 0;  // operations applied while draining
  uint64_t left = 0;     // operations still queued or being applied at the bound
  bool complete() const { return left == 0; }
};

// Totals of the expiry sweep since Open.
struct PurgeStats {
  uint64_t passes = 0;   // passes over all shards completed
  uint64_t visited = 0;  // entries looked at
  uint64_t removed = 0;  // expired entries deleted
  // Seconds the last full cycle (every shard swept from its first entry to
  // its last) took; 0 until one has ended.
  double lastCycleSeconds = 0;
  // Seconds the cycle under way has run.
  double cycleAgeSeconds = 0;
};

class KeyStoreManager {
 public:
  explicit KeyStoreManager(KeyStoreManagerOptions options);
  // Stops the workers and the purge task; the shards close on their own
  // "quit"/"terminated" handlers or through Close().
  ~KeyStoreManager();
  KeyStoreManager(const KeyStoreManager&) = delete;
  KeyStoreManager& operator=(const KeyStoreManager&) = delete;

  // Opens all shards in parallel, then starts the purge task and the workers.
  base::Error Open();

  // Writes or deletes one entry now. `key` is at least 8 bytes (hash + id).
  base::Error SetKey(std::string_view key, uint64_t expiresAt);
  base::Error DeleteKey(std::string_view key);
  // Queue a write or delete without waiting; false when the queue is full
  // (or drained for a stop). A write whose key is over the store's key limit
  // is reported failed at once ("set key failed: too long key") and counted
  // as applied, as if a worker had tried it.
  bool SetKeyAsync(std::string key, uint64_t expiresAt);
  bool DeleteKeyAsync(std::string key);

  // For a stop: from now on takes no operation (offers are dropped), has the
  // workers apply what is queued without letting it gather, and waits until
  // the queues are empty and no batch is being applied, or `bound` has
  // passed. Then ends the workers and the sweep, so that nothing touches the
  // shards while they close. A second call returns at once (nothing left to
  // apply, or what the first left). Reports in one log line what could not be
  // applied.
  DrainResult Drain(absl::Duration bound);

  // A random holder of `hash` other than `nodeId`, not expired, registered,
  // healthy and in `nodeGroupId` (ReadRule); 0 when none (with the read's
  // error, if any).
  std::pair<uint64_t, base::Error> GetKey(std::string_view hash, uint64_t nodeId,
                                          uint64_t nodeGroupId) const;
  // The same answer through `done`: on this thread before returning when the
  // shard has the holders at hand, otherwise later on a thread of the shard,
  // which then holds no request thread while it waits.
  using GetKeyCallback = absl::AnyInvocable<void(uint64_t nodeId, base::Error err)>;
  void GetKeyAsync(std::string_view hash, uint64_t nodeId, uint64_t nodeGroupId,
                   GetKeyCallback done) const;

  // Every stored holder of `hash`, expired or not, unfiltered, as a read at
  // `now` (default: the clock) finds them: for diagnostics, which judge them
  // with ReadRule; reads go through GetKey.
  base::Result<std::vector<Holder>> Holders(std::string_view hash) const;
  base::Result<std::vector<Holder>> Holders(std::string_view hash, uint64_t now) const;

  // One purge pass over all shards, at most `count` entries visited per shard.
  base::Error PurgeExpiredKeys(int count);

  // Compacts every shard fully (see KeyStore::Compact); returns when done.
  base::Error Compact();

  base::Error Close();
  // True when at least one shard's store is closed.
  bool isClosed() const;

  // Runs fn on all shards in parallel and waits; one failing shard's error.
  base::Error runBatch(const std::function<base::Error(Shard&)>& fn);

  // Queued operations applied so far (written or deleted, failed or not);
  // benchmarks count the apply rate with it.
  uint64_t AppliedOps() const { return applied_.load(std::memory_order_relaxed); }
  // Operations waiting in the queues, and the memory they take.
  size_t QueueSize() const { return queued_.load(std::memory_order_relaxed); }
  size_t QueueBytes() const { return queued_bytes_.load(std::memory_order_relaxed); }
  PurgeStats purgeStats() const;
  // The engine's figures of the 20 shards together.
  StoreStats Stats() const;

 private:
  // The operations waiting for one worker, in queue order.
  struct Metrics;
  struct WorkerQueue {
    absl::Mutex mu;
    std::deque<KeyOp> ops ABSL_GUARDED_BY(mu);
    bool stopping ABSL_GUARDED_BY(mu) = false;
    // Apply at once, without letting operations gather (a stop is draining).
    bool flushing ABSL_GUARDED_BY(mu) = false;
    // Operations the worker took and has not finished applying.
    size_t applying ABSL_GUARDED_BY(mu) = 0;
  };

  bool offer(KeyOp op);
  void stopWorkers();
  void workerLoop(WorkerQueue& queue);
  void purgeLoop();
  void applyBatch(std::vector<KeyOp>& ops);
  // The clock a read is judged by, read once per read.
  uint64_t ReaderNow() const { return static_cast<uint64_t>(options_.unix_now()); }

  KeyStoreManagerOptions options_;
  std::array<std::unique_ptr<Shard>, kShards> stores_;

  // One per worker; shard s is applied by worker s % workers.
  std::vector<std::unique_ptr<WorkerQueue>> queues_;
  // Operations waiting in all queues together, and their memory; the shared
  // bounds.
  std::atomic<size_t> queued_{0};
  std::atomic<size_t> queued_bytes_{0};
  // Set by Drain: offers are refused from then on.
  std::atomic<bool> draining_{false};
  absl::Mutex drain_mu_;
  bool drained_ ABSL_GUARDED_BY(drain_mu_) = false;
  DrainResult drain_result_ ABSL_GUARDED_BY(drain_mu_);

  std::atomic<uint64_t> applied_{0};
  std::atomic<uint64_t> purge_passes_{0};
  std::atomic<uint64_t> purge_visited_{0};
  std::atomic<uint64_t> purge_removed_{0};
  // The sweep's cycles: which shards have wrapped since the cycle began.
  mutable absl::Mutex cycle_mu_;
  std::array<bool, kShards> wrapped_ ABSL_GUARDED_BY(cycle_mu_) = {};
  absl::Time cycle_start_ ABSL_GUARDED_BY(cycle_mu_) = absl::Now();
  absl::Duration last_cycle_ ABSL_GUARDED_BY(cycle_mu_) = absl::ZeroDuration();

  std::unique_ptr<Metrics> metrics_;  // null: nothing recorded
  goman::StopSignal stop_;
  std::vector<std::thread> threads_;
};

}  // namespace tarsk::stores

#endif  // TARSK_STORES_KEY_STORE_MANAGER_H_
