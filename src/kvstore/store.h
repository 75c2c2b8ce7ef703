// A Store: one on-disk directory holding one engine instance, guarded against
// other processes by a file lock, and the DBs made inside it.
//
//   auto store = kvstore::OpenStoreDir(root + "/data/", "keys7");  // data/keys7.store
//   kvstore::DB* db = *(*store)->NewDB("keys");
//
// Lifetime: OpenStoreDir hands out an open store; it closes on Close(), on the
// "quit" and "terminated" events, or when the last reference goes. A store must
// outlive its DBs' tables' use, and every transaction, iterator and pinned value
// taken from it.
//
// Thread-safety: safe for concurrent use. Close() may run while other threads
// use the store: it waits for operations already inside the engine, and later
// ones fail with StoreClosedError(). Close() must not be called by a thread that
// itself holds an iterator or pinned value of the store (it would wait forever).
#ifndef TARSK_KVSTORE_STORE_H_
#define TARSK_KVSTORE_STORE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/error.h"
#include "fsutils/locker.h"
#include "kvstore/db.h"
#include "kvstore/iterator.h"

namespace rocksdb {
class DB;
}  // namespace rocksdb

namespace tarsk::kvstore {

class Store;

// Decides which records the engine drops while it compacts its files. Dropping
// is the same as deleting: an older version of the key does not come back.
//
// Thread-safety: Drop runs on the engine's background threads, several at a
// time; it must be thread-safe and must not block.
class RecordFilter {
 public:
  virtual ~RecordFilter() = default;
  // A stable name; the engine records it with the files it writes.
  virtual const char* Name() const = 0;
  virtual bool Drop(std::string_view key, std::string_view value) const = 0;
};

// Groups keys for per-file filters. A key that begins with `area` and has at
// least `length` more bytes belongs to the group named by those first
// area.size() + length bytes; other keys belong to no group. Each file of the
// engine then carries a filter of the groups it holds, and an iterator whose
// bounds lie in one group skips, without reading them, the files whose filter
// rules that group out: the answer is the same, fewer blocks are read.
//
// Files written under another grouping (or none) are read without a filter,
// so the grouping may change between opens.
struct KeyGroups {
  std::string area;   // empty: no grouping, no filters
  size_t length = 0;  // > 0 when area is set
  // The group of `key`, or empty when it belongs to none.
  std::string_view GroupOf(std::string_view key) const;
};

// How blocks are kept in the files the engine writes. Files written with
// one are read whatever is set now; a setting reaches old files as
// compaction rewrites them.
enum class Compression { kSnappy, kNone, kLZ4, kZstd };

// Memory that the stores given it share: an engine block cache (none when
// its size is 0; blocks are then read through the operating system's page
// cache on every use) and a budget of write buffers, charged to the block
// cache when there is one, so that the cache's size bounds both.
//
// Thread-safety: immutable once made; the engine's parts are thread-safe.
class EngineMemory {
 public:
  static std::shared_ptr<const EngineMemory> New(uint64_t block_cache_bytes,
                                                 uint64_t write_buffer_bytes);
  ~EngineMemory();
  uint64_t block_cache_bytes() const { return block_cache_bytes_; }
  uint64_t write_buffer_bytes() const { return write_buffer_bytes_; }
  // What the block cache holds now (write buffers charged to it included).
  uint64_t BlockCacheUsage() const;

  struct Rep;
  const Rep& rep() const { return *rep_; }

 private:
  EngineMemory(uint64_t block_cache_bytes, uint64_t write_buffer_bytes);
  const uint64_t block_cache_bytes_;
  const uint64_t write_buffer_bytes_;
  std::unique_ptr<Rep> rep_;
};

// What a store may change from the engine's defaults.
struct StoreOptions {
  std::shared_ptr<const RecordFilter> filter;  // nullptr: nothing is dropped
  KeyGroups groups;
  // Files not rewritten for this long are compacted anyway, so that the filter
  // also reaches files no write will ever push down again. 0: engine default.
  uint64_t periodic_compaction_seconds = 0;
  // nullptr: the process-wide budget (ProcessEngineMemoryBudget).
  std::shared_ptr<const EngineMemory> memory;
  Compression compression = Compression::kSnappy;
  // Files are read through a memory map instead of copied into the process:
  // no copy, but every block the reads touch counts as the process's
  // (file-backed) memory.
  bool mmap_reads = false;
};

// Keeps a store's engine open while held. Handed out by Store::AcquireEngine to
// the parts of the engine that reach it; move-only.
class EngineRef {
 public:
  EngineRef() = default;
  EngineRef(EngineRef&& other) noexcept;
  EngineRef& operator=(EngineRef&& other) noexcept;
  ~EngineRef();

  rocksdb::DB* get() const { return db_; }
  rocksdb::DB* operator->() const { return db_; }

 private:
  friend class Store;
  EngineRef(Store* store, rocksdb::DB* db) : store_(store), db_(db) {}
  void Reset();

  Store* store_ = nullptr;
  rocksdb::DB* db_ = nullptr;
};

// A value read by Store::Get, valid until Close() or destruction. It keeps the
// engine open meanwhile.
class PinnedValue {
 public:
  struct Rep;

  PinnedValue();
  explicit PinnedValue(std::unique_ptr<Rep> rep);
  PinnedValue(PinnedValue&&) noexcept;
  PinnedValue& operator=(PinnedValue&&) noexcept;
  ~PinnedValue();

  std::string_view value() const;
  void Close();

 private:
  std::unique_ptr<Rep> rep_;
};

class Store : public std::enable_shared_from_this<Store> {
 private:
  struct PrivateTag {};

 public:
  // Use OpenStoreDir.
  Store(PrivateTag, std::string name, std::string path, bool is_new);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  const std::string& Name() const { return name_; }
  const std::string& Path() const { return path_; }
  // True when OpenStoreDir had to create the store directory.
  bool IsNew() const { return is_new_; }

  // Raw key access, outside any namespace; writes do not wait for the disk.
  base::Error Set(std::string_view key, std::string_view value);
  // NotFoundError() for a missing key.
  base::Result<PinnedValue> Get(std::string_view key);
  base::Error Delete(std::string_view key);
  // Deletes [begin, end) in one range deletion, without waiting for the disk.
  // An empty or reversed range deletes nothing and is no error.
  base::Error DeleteRange(std::string_view begin, std::string_view end);
  base::Result<Iterator> NewIterator(const IteratorOptions& options);

  // The DB named `name`, made on first request; the same object every time.
  // "invalid database name '<name>'" for a bad name.
  base::Result<DB*> NewDB(std::string_view name);

  // The open engine; nullptr before Open and after Close. The pointer is only
  // safe while the store is open; AcquireEngine() guards against a concurrent Close.
  rocksdb::DB* RawDB() const { return raw_db_.load(std::memory_order_acquire); }

  // The engine, kept open until the returned reference is dropped.
  // StoreClosedError() once Close() has begun; "the store has not been opened"
  // before Open.
  base::Result<EngineRef> AcquireEngine();

  // Writes the engine's write buffers to disk and waits until that is done.
  base::Error Flush();
  // Flushes, then rewrites every file of the engine down to its last level,
  // through the record filter; returns when done.
  base::Error Compact();

  // An integer property of the engine ("rocksdb.estimate-num-keys", ...);
  // "unknown property '<name>'" when the engine has no such property.
  base::Result<uint64_t> IntProperty(std::string_view name);
  // A map property of the engine ("rocksdb.cfstats", ...), same errors.
  base::Result<std::map<std::string, std::string>> MapProperty(std::string_view name);

  // Closes the DBs (and so their tables), then writes the engine's write
  // buffers to disk and closes the engine, then drops the file lock.
  // Idempotent: later calls return ok at once. Returns the engine's flush or
  // close error, else the last DB error.
  base::Error Close();
  bool IsClosed() const { return is_closed_.load(std::memory_order_acquire); }
  // True once Open succeeded, closed or not.
  bool IsOpened() const { return is_opened_.load(std::memory_order_acquire); }

 private:
  friend class EngineRef;
  friend class RawTx;
  friend base::Result<std::shared_ptr<Store>> OpenStoreDir(std::string_view dir,
                                                           std::string_view name,
                                                           const StoreOptions& options);
  class EngineFilter;

  base::Error Open(const StoreOptions& options);
  void ReleaseEngine();

  const std::string name_;
  const std::string path_;
  const bool is_new_;
  fsutils::Locker locker_;

  std::atomic<rocksdb::DB*> raw_db_{nullptr};
  std::atomic<bool> is_opened_{false};
  std::atomic<bool> is_closed_{false};

  // Engine users in flight; Close waits for them after raising closing_.
  std::atomic<int64_t> engine_users_{0};
  std::atomic<bool> closing_{false};
  absl::Mutex users_mu_;
  absl::CondVar users_done_;

  // Lives as long as the store: the engine keeps a plain pointer to it.
  std::unique_ptr<EngineFilter> engine_filter_;
  // Fixed by Open, read by every iterator.
  KeyGroups groups_;

  absl::Mutex close_mu_;  // one Close at a time
  absl::Mutex mu_ ABSL_ACQUIRED_AFTER(close_mu_);
  std::vector<std::unique_ptr<DB>> dbs_ ABSL_GUARDED_BY(mu_);
};

// Opens (creating it when missing) the store `dir` + "/" + name + ".store",
// one trailing "/" of dir dropped. Waits, without a time limit, while another
// process holds the store's lock. "invalid store name '<name>'" for a bad name;
// lock and engine errors unchanged.
base::Result<std::shared_ptr<Store>> OpenStoreDir(std::string_view dir, std::string_view name,
                                                  const StoreOptions& options = {});

}  // namespace tarsk::kvstore

#endif  // TARSK_KVSTORE_STORE_H_
