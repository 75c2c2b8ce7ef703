// One shard of the key store: an on-disk store with the table "keys".
//
// Every write to the shard (SetKey, DeleteKey, Apply and the deletions of a
// purge pass) holds the shard's write lock, so a purge pass can re-read an
// entry and delete it in one step that no renewal can slip into.
//
// Thread-safety: SetKey, DeleteKey, Apply and ReadHolders may run concurrently; the
// purge pass (PurgeExpiredKeys) runs on one thread at a time, since it owns
// the sweep position.
#ifndef TARSK_STORES_KEY_STORE_H_
#define TARSK_STORES_KEY_STORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/error.h"
#include "kvstore/store.h"
#include "stores/holder_cache.h"
#include "stores/shard.h"

namespace tarsk::kvstore {
template <typename T>
class Table;
}  // namespace tarsk::kvstore

namespace tarsk::stores {

// Fault and timing injection for tests.
struct KeyStoreTestHooks {
  // Called with the operations a commit is about to write; an error makes
  // the commit fail with it.
  std::function<base::Error(std::span<const KeyOp* const> ops)> commit_fault;
  // Called by a purge pass between its walk and its deletions.
  std::function<void()> before_purge_delete;
  // Called on an engine thread each time a compaction drops an expired
  // holder, after the holder cache heard of it and before the compaction's
  // output is visible to reads. Taken when the shard opens.
  std::function<void()> after_compaction_drop;
};

// How a shard's engine treats expired holders, and what it keeps to find a
// hash's records.
struct KeyStoreOptions {
  // Compactions drop holder records whose expiry has passed by the node's
  // clock (fasttime), so expired entries leave the disk long before the
  // sweep's visit comes round. Entries stay exactly as they are otherwise.
  bool drop_expired_in_compaction = true;
  // See kvstore::StoreOptions; 0: the engine's default.
  uint64_t periodic_compaction_seconds = 0;
  // Each file carries a filter of the hashes it holds (by their first 16
  // bytes), so a read skips the files without the hash: a read of a hash
  // nobody holds reads no block at all. Costs about 10 bits per hash.
  bool hash_filters = true;
  // Memory for the holder records of recently read hashes (see HolderCache);
  // 0: every read goes to the engine.
  size_t holder_cache_bytes = 0;
  // The engine block cache the shards of one manager share, in bytes (0:
  // none); nothing: the process-wide budget of the memory ceiling.
  std::optional<uint64_t> block_cache_bytes;
  kvstore::Compression compression = kvstore::Compression::kSnappy;
  bool mmap_reads = false;
  // What the shards share, made by their manager from block_cache_bytes;
  // null: the process-wide budget.
  std::shared_ptr<const kvstore::EngineMemory> memory;
};

class KeyStore final : public Shard {
 public:
  KeyStore(std::string dir, std::string name, KeyStoreOptions options = {});
  ~KeyStore() override;
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  const std::string& name() const { return name_; }

  base::Error Open() override;
  base::Error SetKey(std::string_view key, uint64_t expiresAt) override;
  base::Error DeleteKey(std::string_view key) override;
  // Applies `ops` in order in one write. When that commit fails, applies them
  // one by one, so that one bad operation does not take the others down.
  // `on_error` gets every operation that failed, with its error.
  void Apply(std::span<const KeyOp* const> ops,
             const std::function<void(const KeyOp&, const base::Error&)>& on_error) override;
  // One prefix scan of the engine, or the holder cache. The scan ends below
  // the hash followed by a 0xFF byte, so a holder whose node id begins with
  // that byte is not found.
  base::Error ReadHolders(std::string_view hash, uint64_t now, HolderList* out) const override;
  // Visits at most `count` entries (50 when count <= 0) after the previous
  // pass's last key and deletes the expired ones: each is read again inside
  // the deleting write and goes only if it is still expired then, so a
  // holder renewed since the visit keeps its new expiry. `counts`, when
  // given, receives what the pass did.
  base::Error PurgeExpiredKeys(int count, PurgeCounts* counts = nullptr) override;
  base::Error Close() override;
  bool IsClosed() const override;
  // Rewrites the shard's files through the compaction filter; for tests and
  // benchmarks, which cannot wait for the engine to choose to.
  base::Error Compact() override;
  // The engine's figures; zeros when the shard is closed.
  StoreStats Stats() const override;

  // The shard's table; valid after Open. Write through Apply, SetKey or
  // DeleteKey, which hold the write lock.
  kvstore::Table<uint64_t>* table() const { return keyTable_.get(); }
  // The shard's engine store; valid after Open. Tests only.
  kvstore::Store* rawStore() const { return rawStore_.get(); }

  // Tests only; set before the shard is shared.
  void SetTestHooks(KeyStoreTestHooks hooks) { hooks_ = std::move(hooks); }

 private:
  base::Error applyOne(const KeyOp& op) ABSL_EXCLUSIVE_LOCKS_REQUIRED(write_mu_);
  // Tells the cache that the records of `keys` were written; takes the
  // keys' hashes in their place.
  void forgetRecords(std::vector<std::string_view> keys);

  std::string dir_;
  std::string name_;
  KeyStoreOptions options_;
  KeyStoreTestHooks hooks_;
  absl::Mutex write_mu_;
  std::shared_ptr<kvstore::Store> rawStore_;
  std::shared_ptr<kvstore::Table<uint64_t>> keyTable_;
  std::string purgeStartKey_;
  // Null when options_.holder_cache_bytes is 0. Shared with the compaction
  // filter, which the engine may still hold while the shard goes away.
  std::shared_ptr<HolderCache> cache_;
};

}  // namespace tarsk::stores

#endif  // TARSK_STORES_KEY_STORE_H_
