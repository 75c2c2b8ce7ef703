#include "stores/key_store.h"

#include <cstdlib>
#include <vector>

#include "base/logs.h"
#include "consts/consts.h"
#include "fasttime/fasttime.h"
#include "kvstore/store.h"
#include "kvstore/table.h"

namespace tarsk::stores {

namespace {

constexpr std::string_view kDBName = "keys";
constexpr std::string_view kTableName = "keys";
constexpr int kDefaultPurgeCount = 50;
// Reads scan the records of one hash; files get a filter of the hashes they
// hold, by their first bytes, so that a read skips the files without them
// (and a hash nobody holds costs no block read at all). 16 bytes tell apart
// the usual hex digests; a shorter hash is still found, without the filter.
constexpr size_t kFilteredHashBytes = 16;

// Drops holder records (record area of the key table: hash + 8-byte node id
// -> 8-byte expiry) that the sweep would delete now. Any other key, and any
// record whose value is not an expiry, passes untouched.
class ExpiredHolderFilter final : public kvstore::RecordFilter {
 public:
  // `cache`, when given, is told the clock of every drop; `after_drop`, when
  // set, is called after each (tests).
  ExpiredHolderFilter(std::string record_area, std::shared_ptr<HolderCache> cache,
                      std::function<void()> after_drop)
      : record_area_(std::move(record_area)),
        cache_(std::move(cache)),
        after_drop_(std::move(after_drop)) {}

  const char* Name() const override { return "tarsk.ExpiredHolders"; }

  bool Drop(std::string_view key, std::string_view value) const override {
    if (value.size() != sizeof(uint64_t) || key.size() < record_area_.size() + 8 ||
        !key.starts_with(record_area_)) {
      return false;
    }
    const uint64_t expires_at = kvstore::IntValueEncoder<uint64_t>::DecodeInt(value);
    // The sweep's own test: an entry expiring this second is still kept.
    const uint64_t now = static_cast<uint64_t>(fasttime::UnixNow());
    if (expires_at >= now) return false;
    if (cache_ != nullptr) cache_->NoteDropped(now);
    if (after_drop_) after_drop_();
    return true;
  }

 private:
  const std::string record_area_;
  const std::shared_ptr<HolderCache> cache_;
  const std::function<void()> after_drop_;
};

}  // namespace

KeyStore::KeyStore(std::string dir, std::string name, KeyStoreOptions options)
    : dir_(std::move(dir)), name_(std::move(name)), options_(options) {
  if (options_.holder_cache_bytes > 0) {
    cache_ = std::make_shared<HolderCache>(options_.holder_cache_bytes);
  }
}

void KeyStore::forgetRecords(std::vector<std::string_view> keys) {
  if (cache_ == nullptr || keys.empty()) return;
  for (std::string_view& key : keys) key = HashOf(key);
  cache_->Forget(keys);
}

KeyStore::~KeyStore() = default;

base::Error KeyStore::Open() {
  // The table's record area, as the table lays its keys out ("$db$table$K$");
  // checked against the table below.
  const std::string record_area =
      "$" + std::string(kDBName) + "$" + std::string(kTableName) + "$K$";
  kvstore::StoreOptions store_options;
  store_options.periodic_compaction_seconds = options_.periodic_compaction_seconds;
  store_options.memory = options_.memory;
  store_options.compression = options_.compression;
  store_options.mmap_reads = options_.mmap_reads;
  if (options_.hash_filters) {
    store_options.groups = {.area = record_area, .length = kFilteredHashBytes};
  }
  if (options_.drop_expired_in_compaction) {
    store_options.filter = std::make_shared<ExpiredHolderFilter>(record_area, cache_,
                                                                 hooks_.after_compaction_drop);
  }
  auto store = kvstore::OpenStoreDir(dir_, name_, store_options);
  if (!store.ok()) return store.error();
  rawStore_ = *store;
  auto db = rawStore_->NewDB(kDBName);
  if (!db.ok()) return db.error();
  auto table = kvstore::NewTable<uint64_t>(
      kTableName, std::make_shared<kvstore::IntValueEncoder<uint64_t>>());
  if (!table.ok()) return table.error();
  (*db)->AddTable(*table);
  keyTable_ = *table;
  if ((*table)->Namespace() + "K$" != record_area) {
    return base::Error::New("key table records under '" + (*table)->Namespace() +
                            "K$', not where the compaction filter looks");
  }
  return {};
}

base::Error KeyStore::SetKey(std::string_view key, uint64_t expiresAt) {
  KeyOp op{.key = std::string(key), .expiresAt = expiresAt};
  absl::MutexLock lock(&write_mu_);
  return applyOne(op);
}

base::Error KeyStore::DeleteKey(std::string_view key) {
  KeyOp op{.key = std::string(key), .isDeleted = true};
  absl::MutexLock lock(&write_mu_);
  return applyOne(op);
}

base::Error KeyStore::applyOne(const KeyOp& op) {
  if (hooks_.commit_fault) {
    const KeyOp* one[] = {&op};
    if (base::Error err = hooks_.commit_fault(one); !err.ok()) return err;
  }
  base::Error err =
      op.isDeleted ? keyTable_->Delete(op.key) : keyTable_->Set(op.key, op.expiresAt);
  forgetRecords({op.key});
  return err;
}

void KeyStore::Apply(std::span<const KeyOp* const> ops,
                     const std::function<void(const KeyOp&, const base::Error&)>& on_error) {
  if (ops.empty()) return;
  absl::MutexLock lock(&write_mu_);
  // Operations refused while the batch is built (a key over the engine's
  // limit) are reported at once and left out; the rest commit together.
  std::vector<const KeyOp*> written;
  written.reserve(ops.size());
  // Nothing here reads, so the batch needs no index to read it back with.
  base::Error commit = keyTable_->WriteOnlyTx([&](kvstore::Tx<uint64_t>& tx) -> base::Error {
    for (const KeyOp* op : ops) {
      base::Error err = op->isDeleted ? tx.Delete(op->key) : tx.Set(op->key, op->expiresAt);
      if (err.ok()) {
        written.push_back(op);
      } else {
        on_error(*op, err);
      }
    }
    if (hooks_.commit_fault) return hooks_.commit_fault(written);
    return {};
  });
  if (cache_ != nullptr) {
    std::vector<std::string_view> keys;
    keys.reserve(written.size());
    for (const KeyOp* op : written) keys.push_back(op->key);
    forgetRecords(std::move(keys));
  }
  if (commit.ok()) return;
  // The whole group failed; one by one, a bad operation fails alone.
  for (const KeyOp* op : written) {
    if (base::Error err = applyOne(*op); !err.ok()) on_error(*op, err);
  }
}

base::Error KeyStore::ReadHolders(std::string_view hash, uint64_t now, HolderList* out) const {
  // A closing store answers from the engine, which refuses.
  if (cache_ != nullptr && !IsClosed() && cache_->Lookup(hash, now, out)) return {};
  out->clear();
  const uint64_t generation = cache_ != nullptr ? cache_->Generation() : 0;
  base::Error err = keyTable_->Query().Prefix(std::string(hash)).FindAll(
      [&](kvstore::Tx<uint64_t>&, kvstore::Item<uint64_t>& item) -> base::Result<bool> {
        // Records of a longer hash that merely begins with this one are not
        // holders of this object.
        if (item.Key.size() == hash.size() + 8) out->push_back({NodeIdOf(item.Key), item.Value});
        return true;
      });
  // Every record of the hash, so the entry serves any asker at any time.
  if (cache_ != nullptr && err.ok()) cache_->Fill(hash, *out, generation);
  return err;
}

base::Error KeyStore::PurgeExpiredKeys(int count, PurgeCounts* counts) {
  if (count <= 0) count = kDefaultPurgeCount;
  const uint64_t now = static_cast<uint64_t>(fasttime::UnixNow());
  std::vector<std::string> expired;
  int visited = 0;
  base::Error err = keyTable_->Query().Offset(purgeStartKey_).Limit(count).FindAll(
      [&](kvstore::Tx<uint64_t>&, kvstore::Item<uint64_t>& item) -> base::Result<bool> {
        ++visited;
        if (item.Value < now) expired.push_back(item.Key);
        purgeStartKey_ = std::move(item.Key);
        return true;
      });
  if (counts != nullptr) *counts = PurgeCounts{visited, 0, err.ok() && visited == 0};
  if (!err.ok()) return err;
  if (visited == 0) purgeStartKey_.clear();
  if (expired.empty()) return {};
  if (consts::IsDebug.load(std::memory_order_relaxed)) {
    base::logs::Println("[KEY_STORE]delete expired " + std::to_string(expired.size()) + " keys");
  }
  // The walk above ran without the write lock: a queued renewal may have
  // landed since. Read each entry again under the lock and delete only what
  // is still expired, in one write.
  if (hooks_.before_purge_delete) hooks_.before_purge_delete();
  int removed = 0;
  absl::MutexLock lock(&write_mu_);
  err = keyTable_->WriteTx([&](kvstore::Tx<uint64_t>& tx) -> base::Error {
    for (const std::string& key : expired) {
      base::Result<uint64_t> current = tx.Get(key);
      if (!current.ok()) {
        if (current.error().Is(kvstore::NotFoundError())) continue;
        return current.error();
      }
      if (*current >= now) continue;
      if (base::Error del = tx.Delete(key); !del.ok()) return del;
      ++removed;
    }
    return {};
  });
  forgetRecords(std::vector<std::string_view>(expired.begin(), expired.end()));
  if (err.ok() && counts != nullptr) counts->removed = removed;
  return err;
}

base::Error KeyStore::Close() {
  if (!rawStore_) return {};
  base::Error err = rawStore_->Close();
  // After the store: a read that filled meanwhile is dropped with the rest,
  // and later reads fail as the store does.
  if (cache_ != nullptr) cache_->Clear();
  return err;
}

base::Error KeyStore::Compact() {
  if (!rawStore_) return base::Error::New("the key store has not been opened");
  return rawStore_->Compact();
}

StoreStats KeyStore::Stats() const {
  StoreStats stats;
  if (cache_ != nullptr) {
    stats.holderCacheHits = cache_->Hits();
    stats.holderCacheMisses = cache_->Misses();
    stats.holderCacheBytes = cache_->Bytes();
  }
  if (!rawStore_) return stats;
  auto get = [&](std::string_view name) -> uint64_t {
    base::Result<uint64_t> value = rawStore_->IntProperty(name);
    return value.ok() ? *value : 0;
  };
  stats.liveDataBytes = get("rocksdb.live-sst-files-size");
  stats.memtableBytes = get("rocksdb.cur-size-all-mem-tables");
  stats.estimatedEntries = get("rocksdb.estimate-num-keys");
  stats.pendingCompactionBytes = get("rocksdb.estimate-pending-compaction-bytes");
  stats.runningCompactions = get("rocksdb.num-running-compactions");
  if (auto cf = rawStore_->MapProperty("rocksdb.cfstats"); cf.ok()) {
    for (const char* key : {"io_stalls.total_slowdown", "io_stalls.total_stop"}) {
      if (auto it = cf->find(key); it != cf->end()) {
        stats.writeStalls += std::strtoull(it->second.c_str(), nullptr, 10);
      }
    }
  }
  return stats;
}

bool KeyStore::IsClosed() const {
  // The store closes its tables before it marks itself closed; failures in
  // that gap are part of the shutdown too.
  return rawStore_ && (rawStore_->IsClosed() || (keyTable_ && keyTable_->IsClosed()));
}

}  // namespace tarsk::stores
