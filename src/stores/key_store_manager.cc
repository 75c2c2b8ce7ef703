#include "stores/key_store_manager.h"

#include <cstdlib>
#include <map>

#include "fnv/fnv.h"
#include "kvstore/table.h"
#include "remotelogs/remotelogs.h"
#include "stores/key_store.h"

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

KeyStoreManager::KeyStoreManager(KeyStoreManagerOptions options) : options_(std::move(options)) {
  if (options_.workers <= 0) options_.workers = DefaultWorkers();
  for (int i = 0; i < kShards; ++i) {
    stores_[i] = std::make_unique<KeyStore>(options_.dir, "keys" + std::to_string(i));
  }
}

KeyStoreManager::~KeyStoreManager() {
  stop_.Stop();
  {
    absl::MutexLock lock(&queue_mu_);
    stopping_ = true;
  }
  for (std::thread& t : threads_) t.join();
}

base::Error KeyStoreManager::Open() {
  if (base::Error err = runBatch([](KeyStore& s) { return s.Open(); }); !err.ok()) return err;
  if (options_.start_purge) threads_.push_back(goman::Spawn([this] { purgeLoop(); }));
  for (int i = 0; i < options_.workers; ++i) {
    threads_.push_back(goman::Spawn([this] { workerLoop(); }));
  }
  return {};
}

base::Error KeyStoreManager::SetKey(std::string_view key, uint64_t expiresAt) {
  return stores_[ShardOf(key.substr(0, key.size() - 8))]->SetKey(key, expiresAt);
}

base::Error KeyStoreManager::DeleteKey(std::string_view key) {
  return stores_[ShardOf(key.substr(0, key.size() - 8))]->DeleteKey(key);
}

bool KeyStoreManager::offer(KeyOp op) {
  absl::MutexLock lock(&queue_mu_);
  if (queue_.size() >= options_.queue_capacity) return false;
  queue_.push_back(std::move(op));
  return true;
}

bool KeyStoreManager::SetKeyAsync(std::string key, uint64_t expiresAt) {
  return offer({std::move(key), expiresAt, false});
}

bool KeyStoreManager::DeleteKeyAsync(std::string key) { return offer({std::move(key), 0, true}); }

size_t KeyStoreManager::QueueSize() const {
  absl::MutexLock lock(&queue_mu_);
  return queue_.size();
}

std::pair<uint64_t, base::Error> KeyStoreManager::GetKey(std::string_view hash, uint64_t nodeId,
                                                         uint64_t nodeGroupId) const {
  return stores_[ShardOf(hash)]->GetKey(hash, nodeId, nodeGroupId, options_.registry);
}

base::Error KeyStoreManager::PurgeExpiredKeys(int count) {
  return runBatch([count](KeyStore& s) { return s.PurgeExpiredKeys(count); });
}

base::Error KeyStoreManager::Close() {
  return runBatch([](KeyStore& s) { return s.Close(); });
}

bool KeyStoreManager::isClosed() const {
  for (const auto& s : stores_) {
    if (s->IsClosed()) return true;
  }
  return false;
}

base::Error KeyStoreManager::runBatch(const std::function<base::Error(KeyStore&)>& fn) {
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

void KeyStoreManager::workerLoop() {
  std::vector<KeyOp> ops;
  ops.reserve(kApplyBatch);
  while (true) {
    {
      absl::MutexLock lock(&queue_mu_);
      queue_mu_.Await(absl::Condition(
          +[](KeyStoreManager* self) ABSL_EXCLUSIVE_LOCKS_REQUIRED(self->queue_mu_) {
            return self->stopping_ || !self->queue_.empty();
          },
          this));
      if (stopping_) return;
      const size_t n = std::min(kApplyBatch, queue_.size());
      for (size_t i = 0; i < n; ++i) {
        ops.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    applyBatch(ops);
    applied_.fetch_add(ops.size(), std::memory_order_relaxed);
    ops.clear();
  }
}

void KeyStoreManager::applyBatch(std::vector<KeyOp>& ops) {
  // Group by shard, keeping queue order within each shard.
  std::array<std::vector<KeyOp*>, kShards> groups;
  for (KeyOp& op : ops) {
    if (op.key.size() < 8) continue;  // no caller builds such keys
    groups[ShardOf(std::string_view(op.key).substr(0, op.key.size() - 8))].push_back(&op);
  }
  for (int shard = 0; shard < kShards; ++shard) {
    auto& group = groups[shard];
    if (group.empty()) continue;
    kvstore::Table<uint64_t>* table = stores_[shard]->table();
    bool has_set = false, has_delete = false;
    base::Error commit = table->WriteTx([&](kvstore::Tx<uint64_t>& tx) -> base::Error {
      for (KeyOp* op : group) {
        // One bad operation (a key over the engine's limit) must not take the
        // others of the batch down with it.
        base::Error err = op->isDeleted ? tx.Delete(op->key) : tx.Set(op->key, op->expiresAt);
        (op->isDeleted ? has_delete : has_set) = true;
        if (!err.ok() && !isClosed()) {
          remotelogs::Error(kTag, (op->isDeleted ? "delete key failed: " : "set key failed: ") +
                                      err.message());
        }
      }
      return {};
    });
    if (!commit.ok() && !isClosed()) {
      if (has_set) remotelogs::Error(kTag, "set key failed: " + commit.message());
      if (has_delete) remotelogs::Error(kTag, "delete key failed: " + commit.message());
    }
  }
}

void KeyStoreManager::purgeLoop() {
  // Passes never overlap; ticks that fall due during a long pass collapse
  // into one that starts right after it.
  absl::Time next = absl::Now() + options_.purge_interval;
  while (!stop_.WaitFor(next - absl::Now())) {
    const int count = PurgeCountForLoad(options_.load_average ? options_.load_average()
                                                              : std::nullopt);
    base::Error err = PurgeExpiredKeys(count);
    if (!err.ok() && !isClosed()) {
      remotelogs::Error(kTag, "purge expired keys failed: " + err.message());
    }
    next = std::max(next + options_.purge_interval, absl::Now());
  }
}

}  // namespace tarsk::stores
