/*
 * Buffers a transaction's writes in memory and hands them to the engine as one batch. Put and
 * Delete choose the buffer by mode, Get and NewIterator lay the indexed buffer over the engine's
 * data, and Commit writes whichever buffer exists. The engine is acquired for each call, not held
 * for the whole transaction, and Get takes no snapshot, so two Gets of one key can differ when
 * another writer commits in between.
 */
#include "kvstore/raw_tx.h"

#include <exception>
#include <utility>

#include "kvstore/engine.h"
#include "kvstore/errors.h"
#include "kvstore/store.h"
#include "rocksdb/utilities/write_batch_with_index.h"
#include "rocksdb/write_batch.h"

namespace tarsk::kvstore {

namespace {

rocksdb::Slice ToSlice(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }

base::Error CommitFailed(const base::Error& cause) {
  return base::Error::Wrap("commit batch failed: ", cause);
}

base::Error WriteOnlyError() {
  return base::Error::New("can not read in a write-only transaction");
}

}  // namespace

RawTx::RawTx(Store* store, Mode mode) : store_(store), mode_(mode) {}
// Defaulted here because the header only forward-declares the batch types, and unique_ptr needs
// them complete to delete them.
RawTx::RawTx(RawTx&& other) noexcept = default;
RawTx& RawTx::operator=(RawTx&& other) noexcept = default;
RawTx::~RawTx() = default;

rocksdb::WriteBatchWithIndex* RawTx::batch() {
  if (batch_ == nullptr) {
    // overwrite_key: iterators over the batch need one entry per key.
    batch_ = std::make_unique<rocksdb::WriteBatchWithIndex>(rocksdb::BytewiseComparator(), 0,
                                                            /*overwrite_key=*/true);
  }
  return batch_.get();
}

rocksdb::WriteBatch* RawTx::plain() {
  if (plain_ == nullptr) plain_ = std::make_unique<rocksdb::WriteBatch>();
  return plain_.get();
}

// Tests the members directly, since batch() and plain() would allocate. The result stays owned by
// this object.
rocksdb::WriteBatch* RawTx::pending() const {
  if (plain_ != nullptr) return plain_.get();
  return batch_ != nullptr ? batch_->GetWriteBatch() : nullptr;
}

base::Error RawTx::Put(std::string_view key, std::string_view value) {
  if (finished_) return TxFinishedError();
  if (mode_ == Mode::kReadOnly) {
    return base::Error::New("can not set value in readonly transaction");
  }
  if (mode_ == Mode::kWriteOnly) return StatusToError(plain()->Put(ToSlice(key), ToSlice(value)));
  return StatusToError(batch()->Put(ToSlice(key), ToSlice(value)));
}

// The key is not looked up: deleting a missing key still buffers an entry, which Commit then
// writes.
base::Error RawTx::Delete(std::string_view key) {
  if (finished_) return TxFinishedError();
  if (mode_ == Mode::kReadOnly) {
    return base::Error::New("can not delete value in readonly transaction");
  }
  if (mode_ == Mode::kWriteOnly) return StatusToError(plain()->Delete(ToSlice(key)));
  return StatusToError(batch()->Delete(ToSlice(key)));
}

base::Error RawTx::Get(std::string_view key, std::string* value) {
  if (finished_) return TxFinishedError();
  if (mode_ == Mode::kWriteOnly) return WriteOnlyError();
  base::Result<EngineRef> engine = store_->AcquireEngine();
  if (!engine.ok()) return engine.error();
  if (batch_ == nullptr) {
    return StatusToError((*engine)->Get(rocksdb::ReadOptions(), ToSlice(key), value));
  }
  return StatusToError(
      batch_->GetFromBatchAndDB(engine->get(), rocksdb::ReadOptions(), ToSlice(key), value));
}

base::Result<Iterator> RawTx::NewIterator(std::string lower, std::string upper) {
  if (finished_) return TxFinishedError();
  if (mode_ == Mode::kWriteOnly) return WriteOnlyError();
  base::Result<EngineRef> engine = store_->AcquireEngine();
  if (!engine.ok()) return engine.error();
  auto rep = std::make_unique<Iterator::Rep>();
  // The iterator takes over the engine reference, so Store::Close waits until the iterator is
  // gone.
  rep->engine = std::move(*engine);
  rep->SetBounds(std::move(lower), std::move(upper), store_->groups_);
  rocksdb::DB* db = rep->engine.get();
  rocksdb::Iterator* committed = db->NewIterator(rep->read_options);
  // With no batch yet, the iterator covers committed data only; a batch created by a later Put
  // stays unknown to it.
  if (batch_ == nullptr) {
    rep->it.reset(committed);
  } else {
    // The merged iterator takes ownership of `committed`.
    rep->it.reset(
        batch_->NewIteratorWithBase(db->DefaultColumnFamily(), committed, &rep->read_options));
  }
  return Iterator(std::move(rep));
}

base::Error RawTx::Commit(bool sync) {
  if (finished_) return TxFinishedError();
  // Set before any work, so a failed commit cannot be retried: a second call gets
  // TxFinishedError().
  finished_ = true;
  rocksdb::WriteBatch* writes = pending();
  // Succeeds without acquiring the engine, so an empty commit is ok even on a closed store.
  if (writes == nullptr || writes->Count() == 0) return {};
  try {
    base::Result<EngineRef> engine = store_->AcquireEngine();
    if (!engine.ok()) return CommitFailed(engine.error());
    rocksdb::WriteOptions options;
    options.sync = sync;
    return StatusToError((*engine)->Write(options, writes));
  } catch (const std::exception& e) {
    return CommitFailed(base::Error::New(e.what()));
  } catch (...) {
    return CommitFailed(base::Error::New("unknown failure"));
  }
}

base::Error RawTx::Close() {
  finished_ = true;
  // Iterators merged over this batch read from it, so they must be gone first.
  batch_.reset();
  plain_.reset();
  return {};
}

}  // namespace tarsk::kvstore
