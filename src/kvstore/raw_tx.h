// The untyped half of a transaction: a readable write batch over a store's
// engine. Tx<T> (table.h) puts the typed record operations on top.
//
// Writes are buffered and become visible to others only at Commit; reads and
// iterators see the committed data with this transaction's own writes laid
// over it. A read-only transaction buffers nothing, so it reads the engine
// directly. A write-only transaction buffers its writes in a plain batch,
// without the index that reading them back needs, and refuses reads: for
// writers that never read (the cost of that index is most of a write's). After
// Commit or Close the transaction is finished: everything but Close then
// returns TxFinishedError().
//
// Thread-safety: not thread-safe; a transaction belongs to one task.
#ifndef TARSK_KVSTORE_RAW_TX_H_
#define TARSK_KVSTORE_RAW_TX_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kvstore/iterator.h"

namespace rocksdb {
class WriteBatch;
class WriteBatchWithIndex;
}  // namespace rocksdb

namespace tarsk::kvstore {

class Store;

class RawTx {
 public:
  enum class Mode { kReadWrite, kReadOnly, kWriteOnly };
  // `store` must outlive the transaction.
  RawTx(Store* store, bool read_only)
      : RawTx(store, read_only ? Mode::kReadOnly : Mode::kReadWrite) {}
  RawTx(Store* store, Mode mode);
  RawTx(RawTx&& other) noexcept;
  RawTx& operator=(RawTx&& other) noexcept;
  ~RawTx();

  bool read_only() const { return mode_ == Mode::kReadOnly; }
  bool finished() const { return finished_; }
  Store* store() const { return store_; }

  base::Error Put(std::string_view key, std::string_view value);
  base::Error Delete(std::string_view key);
  // NotFoundError() when the key is missing (or deleted in this transaction);
  // "can not read in a write-only transaction" in one.
  base::Error Get(std::string_view key, std::string* value);

  // An iterator over [lower, upper) (empty: unbounded). It does not promise to
  // show writes made after it was created. Close it before the transaction ends.
  base::Result<Iterator> NewIterator(std::string lower, std::string upper);

  // Writes the batch in one atomic engine write, waiting for the disk when
  // `sync`. Failures raised inside the engine, and a store closed meanwhile,
  // come back as "commit batch failed: <cause>". The batch stays allocated until
  // Close.
  base::Error Commit(bool sync);
  // Discards what was not committed. Always ok; idempotent.
  base::Error Close();

 private:
  rocksdb::WriteBatchWithIndex* batch();
  rocksdb::WriteBatch* plain();
  // The writes to commit; nullptr when there are none.
  rocksdb::WriteBatch* pending() const;

  Store* store_;
  Mode mode_;
  bool finished_ = false;
  // Made at the first write, so transactions that write nothing cost no batch:
  // the indexed one for read-write transactions, the plain one for write-only.
  std::unique_ptr<rocksdb::WriteBatchWithIndex> batch_;
  std::unique_ptr<rocksdb::WriteBatch> plain_;
};

}  // namespace tarsk::kvstore

#endif  // TARSK_KVSTORE_RAW_TX_H_
