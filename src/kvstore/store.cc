#include "kvstore/store.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include "events/events.h"
#include "fsutils/disk.h"
#include "kvstore/engine.h"
#include "kvstore/errors.h"
#include "kvstore/names.h"
#include "kvstore/tuning.h"
#include "mem/mem.h"
#include "rocksdb/compaction_filter.h"
#include "rocksdb/filter_policy.h"
#include "rocksdb/perf_level.h"
#include "rocksdb/slice_transform.h"
#include "rocksdb/table.h"

namespace tarsk::kvstore {

base::Error StatusToError(const rocksdb::Status& status) {
  if (status.ok()) return {};
  if (status.IsNotFound()) return NotFoundError();
  return base::Error::New(status.ToString());
}

namespace {

rocksdb::Slice ToSlice(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }

const base::Error& NotOpenedError() {
  static const base::Error* const kError =
      new base::Error(base::Error::New("the store has not been opened"));
  return *kError;
}

}  // namespace

// EngineRef

EngineRef::EngineRef(EngineRef&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

EngineRef& EngineRef::operator=(EngineRef&& other) noexcept {
  if (this != &other) {
    Reset();
    store_ = std::exchange(other.store_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

EngineRef::~EngineRef() { Reset(); }

void EngineRef::Reset() {
  if (store_ != nullptr) std::exchange(store_, nullptr)->ReleaseEngine();
  db_ = nullptr;
}

// PinnedValue

PinnedValue::PinnedValue() = default;
PinnedValue::PinnedValue(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
PinnedValue::PinnedValue(PinnedValue&&) noexcept = default;
PinnedValue& PinnedValue::operator=(PinnedValue&&) noexcept = default;
PinnedValue::~PinnedValue() = default;

std::string_view PinnedValue::value() const {
  if (rep_ == nullptr) return {};
  return std::string_view(rep_->slice.data(), rep_->slice.size());
}

void PinnedValue::Close() { rep_.reset(); }

// Store

Store::Store(PrivateTag, std::string name, std::string path, bool is_new)
    : name_(std::move(name)),
      path_(std::move(path)),
      is_new_(is_new),
      locker_(path_ + "/.fs" + ".lock") {}

// A destructor has nobody to tell of a failed close; owners that care call
// Close() first and read its error.
Store::~Store() { (void)Close(); }

base::Result<std::shared_ptr<Store>> OpenStoreDir(std::string_view dir, std::string_view name,
                                                  const StoreOptions& options) {
  if (!IsValidName(name)) return base::Error::New("invalid store name '" + std::string(name) + "'");
  if (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  std::string path = std::string(dir) + "/" + std::string(name) + ".store";

  bool is_new = false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // Mode 0777 before the umask. A failure shows up as the engine's open error.
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    is_new = true;
  }

  auto store =
      std::make_shared<Store>(Store::PrivateTag{}, std::string(name), std::move(path), is_new);
  if (base::Error err = store->Open(options); !err.ok()) return err;
  return store;
}

class Store::EngineFilter final : public rocksdb::CompactionFilter {
 public:
  explicit EngineFilter(std::shared_ptr<const RecordFilter> filter) : filter_(std::move(filter)) {}

  const char* Name() const override { return filter_->Name(); }

  bool Filter(int /*level*/, const rocksdb::Slice& key, const rocksdb::Slice& value,
              std::string* /*new_value*/, bool* /*value_changed*/) const override {
    return filter_->Drop(std::string_view(key.data(), key.size()),
                         std::string_view(value.data(), value.size()));
  }

 private:
  std::shared_ptr<const RecordFilter> filter_;
};

std::string_view KeyGroups::GroupOf(std::string_view key) const {
  if (area.empty() || key.size() < area.size() + length || !key.starts_with(area)) return {};
  return key.substr(0, area.size() + length);
}

namespace {

// The engine's form of KeyGroups.
class GroupTransform final : public rocksdb::SliceTransform {
 public:
  explicit GroupTransform(KeyGroups groups)
      : groups_(std::move(groups)),
        name_("tarsk.KeyGroups:" + groups_.area + ":" + std::to_string(groups_.length)) {}

  const char* Name() const override { return name_.c_str(); }
  rocksdb::Slice Transform(const rocksdb::Slice& key) const override {
    return rocksdb::Slice(key.data(), groups_.area.size() + groups_.length);
  }
  bool InDomain(const rocksdb::Slice& key) const override {
    return !groups_.GroupOf(std::string_view(key.data(), key.size())).empty();
  }

 private:
  const KeyGroups groups_;
  const std::string name_;
};

// Every open starts a new write-ahead log, and this engine version keeps an
// older one that holds nothing until a write buffer is written out, so each
// restart without writes in between left one more empty log per store, for
// good. An empty log holds no record, and the engine does not track logs in
// its manifest (the default this store keeps), so removing them before the
// open loses nothing. Called with the store's lock held.
void RemoveEmptyLogs(const std::string& path) {
  std::error_code ec;
  // Advanced with error codes: a listing that fails part way must not throw
  // out of the open with the store's lock held.
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.size() <= 4 || !name.ends_with(".log")) continue;
    if (!std::all_of(name.begin(), name.end() - 4, [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::error_code size_ec;
    if (entry.is_regular_file(size_ec) && entry.file_size(size_ec) == 0 && !size_ec) {
      std::filesystem::remove(entry.path(), size_ec);
    }
  }
}

}  // namespace

base::Error Store::Open(const StoreOptions& store_options) {
  if (base::Error err = locker_.Lock(); !err.ok()) return err;

  rocksdb::Options options;
  options.create_if_missing = true;
  options.info_log = NewEngineLogger();
  options.info_log_level = rocksdb::InfoLogLevel::ERROR_LEVEL;
  if (uint64_t step = BytesPerSyncForDiskLevel(fsutils::DiskSpeedLevel()); step > 0) {
    options.bytes_per_sync = step;
  }
  if (uint64_t size = WriteBufferSizeForMemoryGB(mem::SystemMemoryGB()); size > 0) {
    options.write_buffer_size = size;
  }
  const SharedEngineMemory& shared = store_options.memory != nullptr
                                         ? store_options.memory->rep().shared
                                         : ProcessEngineMemory();
  const bool grouped = !store_options.groups.area.empty() && store_options.groups.length > 0;
  rocksdb::BlockBasedTableOptions table_options;
  if (shared.write_buffers != nullptr) options.write_buffer_manager = shared.write_buffers;
  if (shared.block_cache != nullptr) {
    table_options.block_cache = shared.block_cache;
  } else if (store_options.memory != nullptr) {
    // Chosen so: blocks come from the page cache each time, as do the
    // files' index and filter blocks from the table readers' own memory.
    table_options.no_block_cache = true;
  }
  if (grouped) {
    groups_ = store_options.groups;
    options.prefix_extractor = std::make_shared<GroupTransform>(groups_);
    // Groups only: a whole-key filter would cost as many bits again per
    // record and help no lookup the node makes.
    table_options.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    table_options.whole_key_filtering = false;
  }
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table_options));
  switch (store_options.compression) {
    case Compression::kSnappy:
      options.compression = rocksdb::kSnappyCompression;
      break;
    case Compression::kNone:
      options.compression = rocksdb::kNoCompression;
      break;
    case Compression::kLZ4:
      options.compression = rocksdb::kLZ4Compression;
      break;
    case Compression::kZstd:
      options.compression = rocksdb::kZSTD;
      break;
  }
  options.allow_mmap_reads = store_options.mmap_reads;

  if (store_options.filter != nullptr) {
    engine_filter_ = std::make_unique<EngineFilter>(store_options.filter);
    options.compaction_filter = engine_filter_.get();
  }
  if (store_options.periodic_compaction_seconds > 0) {
    options.periodic_compaction_seconds = store_options.periodic_compaction_seconds;
  }

  RemoveEmptyLogs(path_);
  rocksdb::DB* db = nullptr;
  rocksdb::Status status = rocksdb::DB::Open(options, path_, &db);
  if (!status.ok()) {
    // Nobody else can use this store object, so do not keep other processes out.
    // The open's error is the one to report; closing the lock file frees the
    // lock even when close() complains.
    (void)locker_.Release();
    return StatusToError(status);
  }
  raw_db_.store(db, std::memory_order_release);
  is_opened_.store(true, std::memory_order_release);

  // The bus never forgets a callback, so it must not keep a dead store alive or
  // dangling: it holds only a weak reference.
  std::weak_ptr<Store> weak = weak_from_this();
  events::OnClose([weak] {
    // The process is shutting down: nobody is left to act on a failed close.
    if (std::shared_ptr<Store> store = weak.lock()) (void)store->Close();
  });
  return {};
}

namespace {

// The engine adds every key comparison and step of every call to counters of
// the calling thread unless that thread tells it not to. Nothing here reads
// them, and they cost a tenth of each insert into the in-memory table.
void StopEngineCountersOnThisThread() {
  thread_local bool stopped = false;
  if (stopped) return;
  rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
  stopped = true;
}

}  // namespace

base::Result<EngineRef> Store::AcquireEngine() {
  StopEngineCountersOnThisThread();
  // Paired with Close: either Close sees this user, or this sees closing_.
  engine_users_.fetch_add(1, std::memory_order_seq_cst);
  if (closing_.load(std::memory_order_seq_cst)) {
    ReleaseEngine();
    return StoreClosedError();
  }
  rocksdb::DB* db = raw_db_.load(std::memory_order_acquire);
  if (db == nullptr) {
    ReleaseEngine();
    return NotOpenedError();
  }
  return EngineRef(this, db);
}

void Store::ReleaseEngine() {
  if (engine_users_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      closing_.load(std::memory_order_seq_cst)) {
    absl::MutexLock lock(&users_mu_);
    users_done_.SignalAll();
  }
}

base::Error Store::Set(std::string_view key, std::string_view value) {
  base::Result<EngineRef> engine = AcquireEngine();
  if (!engine.ok()) return engine.error();
  return StatusToError((*engine)->Put(rocksdb::WriteOptions(), ToSlice(key), ToSlice(value)));
}

base::Result<uint64_t> Store::IntProperty(std::string_view name) {
  base::Result<EngineRef> engine = AcquireEngine();
  if (!engine.ok()) return engine.error();
  uint64_t value = 0;
  if (!(*engine)->GetIntProperty(ToSlice(name), &value)) {
    return base::Error::New("unknown property '" + std::string(name) + "'");
  }
  return value;
}

base::Result<std::map<std::string, std::string>> Store::MapProperty(std::string_view name) {
  base::Result<EngineRef> engine = AcquireEngine();
  if (!engine.ok()) return engine.error();
  std::map<std::string, std::string> value;
  if (!(*engine)->GetMapProperty(ToSlice(name), &value)) {
    return base::Error::New("unknown property '" + std::string(name) + "'");
  }
  return value;
}

base::Result<PinnedValue> Store::Get(std::string_view key) {
  base::Result<EngineRef> engine = AcquireEngine();
  if (!engine.ok()) return engine.error();
  auto rep = std::make_unique<PinnedValue::Rep>();
  rep->engine = std::move(*engine);
  rocksdb::DB* db = rep->engine.get();
  rocksdb::Status status =
      db->Get(rocksdb::ReadOptions(), db->DefaultColumnFamily(), ToSlice(key), &rep->slice);
  if (!status.ok()) return StatusToError(status);
  return PinnedValue(std::move(rep));
}

base::Error Store::Delete(std::string_view key) {
  base::Result<EngineRef> engine = AcquireEngine();
  if (!engine.ok()) return engine.error();
  return StatusToError((*engine)->Delete(rocksdb::WriteOptions(), ToSlice(key)));
}

base::Error Store::DeleteRange(std::string_view begin, std::string_view end) {
  // The range holds nothing. The engine would refuse a reversed one, and then
  // refuse every later write as well until it is reopened.
  if (begin >= end) return {};
  base::Result<EngineRef> engine = AcquireEngine();
  if (!engine.ok()) return engine.error();
  rocksdb::DB* db = engine->get();
  return StatusToError(db->DeleteRange(rocksdb::WriteOptions(), db->DefaultColumnFamily(),
                                       ToSlice(begin), ToSlice(end)));
}

base::Result<Iterator> Store::NewIterator(const IteratorOptions& options) {
  base::Result<EngineRef> engine = AcquireEngine();
  if (!engine.ok()) return engine.error();
  auto rep = std::make_unique<Iterator::Rep>();
  rep->engine = std::move(*engine);
  rep->SetBounds(options.LowerBound, options.UpperBound, groups_);
  rep->it.reset(rep->engine->NewIterator(rep->read_options));
  return Iterator(std::move(rep));
}

base::Result<DB*> Store::NewDB(std::string_view name) {
  absl::MutexLock lock(&mu_);
  for (const std::unique_ptr<DB>& db : dbs_) {
    if (db->Name() == name) return db.get();
  }
  base::Result<std::unique_ptr<DB>> db = kvstore::NewDB(this, name);
  if (!db.ok()) return db.error();
  dbs_.push_back(std::move(*db));
  return dbs_.back().get();
}

base::Error Store::Flush() {
  base::Result<EngineRef> engine = AcquireEngine();
  if (!engine.ok()) return engine.error();
  rocksdb::FlushOptions flush_options;
  flush_options.wait = true;
  return StatusToError((*engine)->Flush(flush_options));
}

base::Error Store::Compact() {
  base::Result<EngineRef> engine = AcquireEngine();
  if (!engine.ok()) return engine.error();
  rocksdb::CompactRangeOptions options;
  options.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
  return StatusToError((*engine)->CompactRange(options, nullptr, nullptr));
}

base::Error Store::Close() {
  absl::MutexLock close_lock(&close_mu_);
  if (IsClosed()) return {};

  base::Error db_error;
  {
    absl::MutexLock lock(&mu_);
    for (const std::unique_ptr<DB>& db : dbs_) {
      if (base::Error err = db->Close(); !err.ok()) db_error = err;
    }
  }

  base::Error engine_error;
  if (raw_db_.load(std::memory_order_acquire) != nullptr) {
    is_closed_.store(true, std::memory_order_release);
    closing_.store(true, std::memory_order_seq_cst);
    {
      absl::MutexLock lock(&users_mu_);
      while (engine_users_.load(std::memory_order_seq_cst) != 0) users_done_.Wait(&users_mu_);
    }
    std::unique_ptr<rocksdb::DB> db(raw_db_.exchange(nullptr, std::memory_order_acq_rel));
    // The engine does not write its write buffers out when it closes: the
    // next open would replay the whole write-ahead log into memory and write
    // it out then, up to the whole write-buffer budget, before the store can
    // serve. Writing them out now keeps a clean stop's next start short. A
    // failure loses nothing: the log is still there to replay.
    rocksdb::FlushOptions flush_options;
    flush_options.wait = true;
    if (rocksdb::Status flushed = db->Flush(flush_options); !flushed.ok()) {
      engine_error = StatusToError(flushed);
    }
    if (base::Error closed = StatusToError(db->Close()); !closed.ok()) engine_error = closed;
  }

  // The lock goes last: a process waiting for it must find the engine shut, or
  // its own open would fail on the engine's lock instead of waiting. Closing
  // the lock file frees the lock even when close() complains, and a store that
  // never held it has nothing to release.
  (void)locker_.Release();
  return engine_error.ok() ? db_error : engine_error;
}

}  // namespace tarsk::kvstore
