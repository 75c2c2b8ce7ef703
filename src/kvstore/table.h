// Typed tables over the storage engine: Table<T> (records of one value type T
// with optional field indexes), Tx<T> (a transaction on one table) and
// Query<T> (ordered walks over records or one field's index).
//
//   auto table = kvstore::NewTable<uint64_t>(
//       "keys", std::make_shared<kvstore::IntValueEncoder<uint64_t>>());
//   db->AddTable(*table);
//   (*table)->Set("abc", 1700000000);
//   (*table)->Query().Prefix("ab").FindAll(
//       [](kvstore::Tx<uint64_t>&, kvstore::Item<uint64_t>& item) -> base::Result<bool> {
//         return true;  // go on
//       });
//
// Every record write and index update runs in a transaction and lands in one
// commit or not at all. Writes do not wait for the disk unless the operation's
// name ends in "Sync".
//
// Thread-safety: a Table is safe for concurrent use once its fields are added
// and it is added to a DB. Two concurrent writers of the same key of a table
// with fields may leave a stale index entry; tables without fields are not
// affected. A Tx or Query belongs to one task.
#ifndef TARSK_KVSTORE_TABLE_H_
#define TARSK_KVSTORE_TABLE_H_

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "base/error.h"
#include "kvstore/db.h"
#include "kvstore/errors.h"
#include "kvstore/iterator.h"
#include "kvstore/names.h"
#include "kvstore/raw_table.h"
#include "kvstore/raw_tx.h"
#include "kvstore/value_encoder.h"

namespace tarsk::kvstore {

template <typename T>
class Table;
template <typename T>
class Tx;
template <typename T>
class Query;

// ---------------------------------------------------------------------------
// Table

template <typename T>
class Table final : public TableInterface {
 public:
  using TxFunc = absl::FunctionRef<base::Error(Tx<T>& tx)>;

  // Use NewTable.
  Table(std::string name, std::shared_ptr<const ValueEncoder<T>> encoder)
      : raw_(std::move(name)), encoder_(std::move(encoder)) {}

  // TableInterface. Close only marks the table closed; its data stays on disk.
  base::Error Close() override {
    raw_.MarkClosed();
    return {};
  }
  const std::string& Name() const override { return raw_.name(); }
  void SetDB(DB* db) override { raw_.SetDB(db); }
  void SetNamespace(std::string table_namespace) override {
    raw_.SetNamespace(std::move(table_namespace));
  }

  // A copy of the table namespace ("$" + db + "$" + table + "$"); empty before AddTable.
  std::string Namespace() const { return raw_.table_namespace(); }
  DB* db() const { return raw_.db(); }
  const ValueEncoder<T>& Encoder() const { return *encoder_; }
  bool IsClosed() const { return raw_.IsClosed(); }

  // Fields: set-up calls, made before the table is shared. Existing records
  // get no index entries for a new field; later writes create them.
  base::Error AddField(std::string_view field_name) { return raw_.AddField(field_name); }
  base::Error AddFields(std::initializer_list<std::string_view> field_names);
  // Removes every index entry of the field; later writes index it again.
  base::Error DropField(std::string_view field_name) { return raw_.DropField(field_name); }

  // Key layout (see raw_table.h). Each result is a fresh buffer.
  std::string FullKey(std::string_view key) const { return raw_.FullKey(key); }
  std::string FullKeyBytes(std::string_view key) const { return raw_.FullKey(key); }
  std::string FieldKey(std::string_view field_name) const { return raw_.FieldKey(field_name); }
  std::string ComposeFieldKey(std::string_view key, std::string_view field_name,
                              std::string_view field_value) const {
    return raw_.ComposeFieldKey(key, field_name, field_value);
  }
  base::Result<FieldKeyParts> DecodeFieldKey(std::string_view field_name,
                                             std::string_view field_key) const {
    return raw_.DecodeFieldKey(field_name, field_key);
  }

  // Records. A closed table refuses all of these but Count with the error
  // "table '<name>' closed: table closed" (TableClosedError()).

  // Writes the record and updates its index entries. KeyTooLongError() for a
  // key over kMaxKeyLength bytes.
  base::Error Set(std::string_view key, const T& value) { return Write(key, value, false, false); }
  // Set, committed with a wait for the disk.
  base::Error SetSync(std::string_view key, const T& value) {
    return Write(key, value, false, true);
  }
  // Set for a key known to be new: skips reading the old value, so index
  // entries of a value the key held before stay in place.
  base::Error Insert(std::string_view key, const T& value) {
    return Write(key, value, true, false);
  }
  // NotFoundError() for a missing key.
  base::Result<T> Get(std::string_view key);
  // A point read directly on the engine.
  base::Result<bool> Exist(std::string_view key);
  // Deletes the records and their index entries in one commit; missing keys
  // are no error; no keys at all is ok without a transaction.
  base::Error Delete(std::span<const std::string_view> keys);
  base::Error Delete(std::initializer_list<std::string_view> keys) {
    return Delete(std::span<const std::string_view>(keys.begin(), keys.size()));
  }
  base::Error Delete(std::string_view key) {
    return Delete(std::span<const std::string_view>(&key, 1));
  }
  // The number of records; answers on a closed table too.
  base::Result<int64_t> Count() const { return raw_.Count(); }
  // Deletes the records with keys in [start_key, end_key) in one range
  // deletion; their index entries stay. A reversed range deletes nothing.
  base::Error DeleteRange(std::string_view start_key, std::string_view end_key);
  // Deletes every record and index entry in one range deletion; fields stay.
  base::Error Truncate();

  // Runs fn in a new transaction. When fn fails nothing is written and its
  // error comes back unchanged; otherwise the transaction commits (waiting for
  // the disk in WriteTxSync) and the commit's result comes back. ReadTx gives a
  // read-only transaction.
  base::Error WriteTx(TxFunc fn) { return RunTx(fn, RawTx::Mode::kReadWrite, false); }
  base::Error WriteTxSync(TxFunc fn) { return RunTx(fn, RawTx::Mode::kReadWrite, true); }
  base::Error ReadTx(TxFunc fn) { return RunTx(fn, RawTx::Mode::kReadOnly, false); }
  // A transaction that only writes, for tables without fields (their records
  // need no index upkeep): its writes cost no readable batch. Reads in it fail
  // with "can not read in a write-only transaction".
  base::Error WriteOnlyTx(TxFunc fn) { return RunTx(fn, RawTx::Mode::kWriteOnly, false); }

  // A query on this table, run in a transaction of its own.
  kvstore::Query<T> Query();

  const RawTable& raw() const { return raw_; }

 private:
  friend class Tx<T>;
  friend class kvstore::Query<T>;

  base::Error Write(std::string_view key, const T& value, bool insert_only, bool sync);
  base::Error RunTx(TxFunc fn, RawTx::Mode mode, bool sync);

  // The record operations that Tx<T> and the wrappers run on a transaction.
  base::Error SetInTx(RawTx& tx, std::string_view key, std::string_view value_bytes, const T& value,
                      bool insert_only);
  base::Result<T> GetInTx(RawTx& tx, std::string_view full_key);
  base::Error DeleteInTx(RawTx& tx, std::span<const std::string_view> keys);
  // EmptyValueError() reads as T{}; other failures as "decode value failed: <cause>".
  base::Result<T> DecodeStored(std::string_view stored) const;

  RawTable raw_;
  std::shared_ptr<const ValueEncoder<T>> encoder_;
};

// "invalid table name '<name>'" for a bad name. The table has no fields, no
// namespace and no DB until DB::AddTable.
template <typename T>
base::Result<std::shared_ptr<Table<T>>> NewTable(std::string_view name,
                                                 std::shared_ptr<const ValueEncoder<T>> encoder) {
  if (!IsValidName(name)) return base::Error::New("invalid table name '" + std::string(name) + "'");
  return std::make_shared<Table<T>>(std::string(name), std::move(encoder));
}

// ---------------------------------------------------------------------------
// Tx

// A transaction on one table: a readable batch of writes, committed at once.
// Reads see the committed data with this transaction's own writes laid over it.
// It ends with one Commit/CommitSync or none, then Close (the wrappers and
// Query::FindAll do both); afterwards every call but Close fails with
// TxFinishedError().
template <typename T>
class Tx {
 public:
  // Use NewTx, or the table's wrappers.
  Tx(Table<T>* table, RawTx raw) : table_(table), raw_(std::move(raw)) {}
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept = default;

  Table<T>* table() const { return table_; }
  bool read_only() const { return raw_.read_only(); }

  // "can not set value in readonly transaction" in a read-only transaction;
  // KeyTooLongError() for a key over kMaxKeyLength bytes. They do not check
  // whether the table was closed. SetSync behaves like Set: the commit decides
  // when data reaches the disk.
  base::Error Set(std::string_view key, const T& value) { return Write(key, value, false); }
  base::Error SetSync(std::string_view key, const T& value) { return Write(key, value, false); }
  base::Error Insert(std::string_view key, const T& value) { return Write(key, value, true); }
  // "can not delete value in readonly transaction" in a read-only transaction.
  base::Error Delete(std::string_view key);
  base::Result<T> Get(std::string_view key);

  base::Error Commit() { return raw_.Commit(false); }
  base::Error CommitSync() { return raw_.Commit(true); }
  base::Error Close() { return raw_.Close(); }

  // An engine iterator over this transaction; close it before the transaction ends.
  base::Result<Iterator> NewIterator(const IteratorOptions& options) {
    return raw_.NewIterator(options.LowerBound, options.UpperBound);
  }

  // A query on this transaction's table, run in this transaction; FindAll
  // finishes the transaction.
  kvstore::Query<T> Query();

  RawTx& raw() { return raw_; }

 private:
  base::Error Write(std::string_view key, const T& value, bool insert_only);

  Table<T>* table_;  // not owned
  RawTx raw_;
};

// "the table has not been added to a db", "the db has not been added to a
// store" or "the store has not been opened" when the table is not usable yet.
template <typename T>
base::Result<Tx<T>> NewTx(Table<T>* table, bool read_only) {
  base::Result<RawTx> raw = table->raw().NewTx(read_only);
  if (!raw.ok()) return raw.error();
  return Tx<T>(table, std::move(*raw));
}

// ---------------------------------------------------------------------------
// Query

// What a query callback receives.
template <typename T>
struct Item {
  std::string Key;  // a copy; the callback may move it out
  T Value{};        // T{} with KeysOnly
  // The full index key in a field walk, empty in a key walk; valid only during
  // the callback (copy it to resume a walk with FieldOffset).
  std::string_view FieldKey;
};

// Returns true to go on, false to stop (FindAll then succeeds), SkipItemError()
// (also wrapped) to pass over the item without counting it, or another error to
// end the walk with it.
template <typename T>
using IteratorFunc = absl::FunctionRef<base::Result<bool>(Tx<T>& tx, Item<T>& item)>;

enum class QueryOperator : int {
  kLte = 4,  // made by FieldLte; the only operator the walks act on
};

template <typename T>
struct FieldQueryOperatorInfo {
  std::string FieldName;
  QueryOperator Operator;
  T Value;
};

// A walk over a table's records in key order (a key walk), or over the entries
// of one field's index in field-value order (a field walk, when a field name is
// set). Builders change one setting and return the query, so calls chain. A
// query runs once.
template <typename T>
class Query {
 public:
  // A query with neither table nor transaction; FindAll then fails with
  // "current query require 'table' or 'tx'".
  Query() = default;

  Query& SetTable(Table<T>* table) {
    table_ = table;
    return *this;
  }
  Query& SetTx(Tx<T>* tx) {
    tx_ = tx;
    return *this;
  }
  // Key walks over the record area (the default) or the raw index area.
  Query& ForKey() {
    field_area_ = false;
    return *this;
  }
  Query& ForField() {
    field_area_ = true;
    return *this;
  }
  // Greater than 0: at most n accepted items; 0: nothing is walked; below 0: no limit.
  Query& Limit(int64_t n) {
    limit_ = n;
    return *this;
  }
  // Key walk: start after this key (ascending) or end before it (descending);
  // with a prefix, the part of the key after the prefix. Field walk: a field
  // value to start at; the first entry is skipped only when it has that value.
  Query& Offset(std::string key) {
    offset_key_ = std::move(key);
    return *this;
  }
  Query& Prefix(std::string prefix) {
    prefix_ = std::move(prefix);
    return *this;
  }
  Query& Desc() {
    reverse_ = true;
    return *this;
  }
  // Run a table query in a writable transaction: the callback may write
  // through the transaction it gets, and it all commits after the walk.
  Query& ForUpdate() {
    for_update_ = true;
    return *this;
  }
  // Neither read nor decode values.
  Query& KeysOnly() {
    keys_only_ = true;
    return *this;
  }
  Query& FieldAsc(std::string field_name) {
    field_name_ = std::move(field_name);
    field_reverse_ = false;
    return *this;
  }
  // Places the bounds for a descending field walk; also set Desc().
  Query& FieldDesc(std::string field_name) {
    field_name_ = std::move(field_name);
    field_reverse_ = true;
    return *this;
  }
  Query& FieldPrefix(std::string field_name, std::string prefix) {
    field_name_ = std::move(field_name);
    field_prefix_ = std::move(prefix);
    return *this;
  }
  // A full index key (an item's FieldKey) at which a field walk starts (or
  // ends, descending); that entry itself is skipped.
  Query& FieldOffset(std::string field_key) {
    field_offset_key_ = std::move(field_key);
    return *this;
  }
  // An exclusive upper bound at the encoded value: with fixed-width values the
  // walk visits values below v. The last FieldLte wins; in a descending
  // placement it acts only when no offset is set.
  Query& FieldLte(std::string field_name, T v) {
    field_operators_.push_back({std::move(field_name), QueryOperator::kLte, std::move(v)});
    return *this;
  }

  // Runs the walk and hands each item to fn. With a transaction set, the walk
  // runs in it and finishes it: committed (no sync) after a successful walk,
  // discarded after a failed one. Otherwise it runs in a transaction of the
  // table's own (read-only unless ForUpdate). A closed table fails with its
  // closed error; exceptions raised during the run come back as
  // "execute query failed: <cause>".
  base::Error FindAll(IteratorFunc<T> fn);

 private:
  base::Error Walk(Tx<T>& tx, IteratorFunc<T> fn);
  base::Error FindAllInCallerTx(IteratorFunc<T> fn);

  Table<T>* table_ = nullptr;  // not owned
  Tx<T>* tx_ = nullptr;        // not owned
  bool field_area_ = false;
  std::string offset_key_;
  int64_t limit_ = -1;
  std::string prefix_;
  bool reverse_ = false;
  bool for_update_ = false;
  bool keys_only_ = false;
  std::string field_name_;
  bool field_reverse_ = false;
  std::vector<FieldQueryOperatorInfo<T>> field_operators_;
  std::string field_prefix_;
  std::string field_offset_key_;
};

// ---------------------------------------------------------------------------
// Table implementation

template <typename T>
base::Error Table<T>::AddFields(std::initializer_list<std::string_view> field_names) {
  for (std::string_view field_name : field_names) {
    if (base::Error err = raw_.AddField(field_name); !err.ok()) return err;
  }
  return {};
}

template <typename T>
base::Error Table<T>::RunTx(TxFunc fn, RawTx::Mode mode, bool sync) {
  if (raw_.IsClosed()) return raw_.ClosedError();
  base::Result<RawTx> raw = raw_.NewTx(mode);
  if (!raw.ok()) return raw.error();
  Tx<T> tx(this, std::move(*raw));
  // Closing only drops the transaction's buffers; it has nothing to fail.
  if (base::Error err = fn(tx); !err.ok()) {
    (void)tx.Close();
    return err;
  }
  base::Error err = tx.raw().Commit(sync);
  (void)tx.Close();
  return err;
}

template <typename T>
base::Error Table<T>::Write(std::string_view key, const T& value, bool insert_only, bool sync) {
  if (raw_.IsClosed()) return raw_.ClosedError();
  if (key.size() > kMaxKeyLength) return KeyTooLongError();
  base::Result<std::string> bytes = encoder_->Encode(value);
  if (!bytes.ok()) return bytes.error();
  return RunTx([&](Tx<T>& tx) { return SetInTx(tx.raw(), key, *bytes, value, insert_only); },
               RawTx::Mode::kReadWrite, sync);
}

template <typename T>
base::Result<T> Table<T>::Get(std::string_view key) {
  if (raw_.IsClosed()) return raw_.ClosedError();
  std::optional<T> found;
  base::Error err = RunTx(
      [&](Tx<T>& tx) -> base::Error {
        KeyBuffer full;
        raw_.AppendFullKey(key, &full);
        base::Result<T> value = GetInTx(tx.raw(), full.view());
        if (!value.ok()) return value.error();
        found.emplace(std::move(*value));
        return {};
      },
      RawTx::Mode::kReadOnly, false);
  if (!err.ok()) return err;
  return std::move(*found);
}

template <typename T>
base::Result<bool> Table<T>::Exist(std::string_view key) {
  if (raw_.IsClosed()) return raw_.ClosedError();
  return raw_.Exist(key);
}

template <typename T>
base::Error Table<T>::Delete(std::span<const std::string_view> keys) {
  if (raw_.IsClosed()) return raw_.ClosedError();
  if (keys.empty()) return {};
  return RunTx([&](Tx<T>& tx) { return DeleteInTx(tx.raw(), keys); }, RawTx::Mode::kReadWrite,
               false);
}

template <typename T>
base::Error Table<T>::DeleteRange(std::string_view start_key, std::string_view end_key) {
  if (raw_.IsClosed()) return raw_.ClosedError();
  return raw_.DeleteRange(start_key, end_key);
}

template <typename T>
base::Error Table<T>::Truncate() {
  if (raw_.IsClosed()) return raw_.ClosedError();
  return raw_.Truncate();
}

template <typename T>
kvstore::Query<T> Table<T>::Query() {
  kvstore::Query<T> query;
  query.SetTable(this);
  return query;
}

template <typename T>
base::Result<T> Table<T>::DecodeStored(std::string_view stored) const {
  base::Result<T> value = encoder_->Decode(stored);
  if (value.ok()) return value;
  if (value.error().Is(EmptyValueError())) return T{};
  return base::Error::Wrap("decode value failed: ", value.error());
}

template <typename T>
base::Error Table<T>::SetInTx(RawTx& tx, std::string_view key, std::string_view value_bytes,
                              const T& value, bool insert_only) {
  KeyBuffer full;
  raw_.AppendFullKey(key, &full);
  const std::vector<std::string>& fields = raw_.field_names();

  // Only indexed tables pay for reading the old value, to move its index entries.
  std::optional<T> old;
  if (!insert_only && !fields.empty()) {
    std::string stored;
    base::Error err = tx.Get(full.view(), &stored);
    if (err.ok()) {
      base::Result<T> decoded = encoder_->Decode(stored);
      if (decoded.ok()) {
        old.emplace(std::move(*decoded));
      } else if (!decoded.error().Is(EmptyValueError())) {
        return base::Error::Wrap("decode value failed: ", decoded.error());
      }
    } else if (!err.Is(NotFoundError())) {
      return err;
    }
  }

  if (base::Error err = tx.Put(full.view(), value_bytes); !err.ok()) return err;

  for (const std::string& field : fields) {
    base::Result<std::string> field_value = encoder_->EncodeField(value, field);
    if (!field_value.ok()) return field_value.error();
    if (field_value->size() > kMaxFieldValueLength) {
      return base::Error::New("field value too long: " + std::to_string(field_value->size()));
    }
    std::string new_key = raw_.ComposeFieldKey(key, field, *field_value);
    if (old.has_value()) {
      base::Result<std::string> old_value = encoder_->EncodeField(*old, field);
      if (!old_value.ok()) return old_value.error();
      std::string old_key = raw_.ComposeFieldKey(key, field, *old_value);
      if (old_key == new_key) continue;
      if (base::Error err = tx.Delete(old_key); !err.ok()) return err;
    }
    if (base::Error err = tx.Put(new_key, {}); !err.ok()) return err;
  }
  return {};
}

template <typename T>
base::Result<T> Table<T>::GetInTx(RawTx& tx, std::string_view full_key) {
  std::string stored;
  if (base::Error err = tx.Get(full_key, &stored); !err.ok()) return err;
  return DecodeStored(stored);
}

template <typename T>
base::Error Table<T>::DeleteInTx(RawTx& tx, std::span<const std::string_view> keys) {
  const std::vector<std::string>& fields = raw_.field_names();
  std::string stored;
  for (std::string_view key : keys) {
    KeyBuffer full;
    raw_.AppendFullKey(key, &full);
    if (fields.empty()) {
      if (base::Error err = tx.Delete(full.view()); !err.ok()) return err;
      continue;
    }
    base::Error err = tx.Get(full.view(), &stored);
    if (err.Is(NotFoundError())) continue;
    if (!err.ok()) return err;
    base::Result<T> value = encoder_->Decode(stored);
    if (!value.ok()) {
      if (!value.error().Is(EmptyValueError())) {
        return base::Error::Wrap("decode value failed: ", value.error());
      }
      // No value, so its index entries cannot be computed: drop the record only.
      if (base::Error del = tx.Delete(full.view()); !del.ok()) return del;
      continue;
    }
    for (const std::string& field : fields) {
      base::Result<std::string> field_value = encoder_->EncodeField(*value, field);
      if (!field_value.ok()) return field_value.error();
      if (base::Error del = tx.Delete(raw_.ComposeFieldKey(key, field, *field_value)); !del.ok()) {
        return del;
      }
    }
    if (base::Error del = tx.Delete(full.view()); !del.ok()) return del;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Tx implementation

template <typename T>
base::Error Tx<T>::Write(std::string_view key, const T& value, bool insert_only) {
  if (raw_.read_only()) return base::Error::New("can not set value in readonly transaction");
  if (key.size() > kMaxKeyLength) return KeyTooLongError();
  base::Result<std::string> bytes = table_->encoder_->Encode(value);
  if (!bytes.ok()) return bytes.error();
  return table_->SetInTx(raw_, key, *bytes, value, insert_only);
}

template <typename T>
base::Error Tx<T>::Delete(std::string_view key) {
  if (table_->raw_.IsClosed()) return table_->raw_.ClosedError();
  if (raw_.read_only()) return base::Error::New("can not delete value in readonly transaction");
  return table_->DeleteInTx(raw_, std::span<const std::string_view>(&key, 1));
}

template <typename T>
base::Result<T> Tx<T>::Get(std::string_view key) {
  if (table_->raw_.IsClosed()) return table_->raw_.ClosedError();
  KeyBuffer full;
  table_->raw_.AppendFullKey(key, &full);
  return table_->GetInTx(raw_, full.view());
}

template <typename T>
kvstore::Query<T> Tx<T>::Query() {
  kvstore::Query<T> query;
  query.SetTable(table_).SetTx(this);
  return query;
}

// ---------------------------------------------------------------------------
// Query implementation

template <typename T>
base::Error Query<T>::FindAll(IteratorFunc<T> fn) {
  if (table_ != nullptr && table_->IsClosed()) return table_->raw_.ClosedError();
  if (tx_ != nullptr) return FindAllInCallerTx(fn);
  if (table_ == nullptr) return base::Error::New("current query require 'table' or 'tx'");
  try {
    auto run = [&](Tx<T>& tx) -> base::Error {
      tx_ = &tx;
      base::Error err = Walk(tx, fn);
      tx_ = nullptr;
      return err;
    };
    return for_update_ ? table_->WriteTx(run) : table_->ReadTx(run);
  } catch (const std::exception& e) {
    tx_ = nullptr;  // the wrapper's transaction is gone
    return base::Error::Wrap("execute query failed: ", base::Error::New(e.what()));
  } catch (...) {
    tx_ = nullptr;
    return base::Error::Wrap("execute query failed: ", base::Error::New("unknown failure"));
  }
}

template <typename T>
base::Error Query<T>::FindAllInCallerTx(IteratorFunc<T> fn) {
  // Closing only drops the transaction's buffers; it has nothing to fail.
  try {
    if (base::Error err = Walk(*tx_, fn); !err.ok()) {
      (void)tx_->Close();
      return err;
    }
    base::Error err = tx_->Commit();
    (void)tx_->Close();
    return err;
  } catch (const std::exception& e) {
    (void)tx_->Close();
    return base::Error::Wrap("execute query failed: ", base::Error::New(e.what()));
  } catch (...) {
    (void)tx_->Close();
    return base::Error::Wrap("execute query failed: ", base::Error::New("unknown failure"));
  }
}

template <typename T>
base::Error Query<T>::Walk(Tx<T>& tx, IteratorFunc<T> fn) {
  if (limit_ == 0) return {};
  Table<T>& table = table_ != nullptr ? *table_ : *tx.table();
  const bool field_walk = !field_name_.empty();

  std::optional<std::string> lte_operand;
  if (field_walk && (!field_reverse_ || (field_offset_key_.empty() && offset_key_.empty()))) {
    for (const FieldQueryOperatorInfo<T>& op : field_operators_) {
      if (op.Operator != QueryOperator::kLte) continue;
      base::Result<std::string> operand = table.encoder_->EncodeField(op.Value, op.FieldName);
      if (!operand.ok()) {
        return base::Error::Wrap("encode field '" + op.FieldName + "' value failed: ",
                                 operand.error());
      }
      lte_operand = std::move(*operand);
    }
  }

  WalkOptions options;
  options.field_area = field_area_;
  options.offset_key = offset_key_;
  options.limit = limit_;
  options.prefix = prefix_;
  options.reverse = reverse_;
  options.keys_only = keys_only_;
  options.field_name = field_name_;
  options.field_reverse = field_reverse_;
  options.field_prefix = field_prefix_;
  options.field_offset_key = field_offset_key_;
  options.lte_operand = lte_operand.has_value() ? &*lte_operand : nullptr;

  // One item for the whole walk, so its key buffer is reused.
  Item<T> item;
  auto visit = [&](std::string_view key, const std::string_view* value,
                   std::string_view field_key) -> base::Result<bool> {
    item.Key.assign(key.data(), key.size());
    item.FieldKey = field_key;
    if (value == nullptr) {
      item.Value = T{};
    } else if (field_walk) {
      base::Result<T> decoded = table.DecodeStored(*value);
      if (!decoded.ok()) return decoded.error();
      item.Value = std::move(*decoded);
    } else {
      base::Result<T> decoded = table.encoder_->Decode(*value);
      if (decoded.ok()) {
        item.Value = std::move(*decoded);
      } else if (decoded.error().Is(EmptyValueError())) {
        item.Value = T{};
      } else {
        return decoded.error();
      }
    }
    return fn(tx, item);
  };
  return field_walk ? table.raw_.WalkFields(tx.raw(), options, visit)
                    : table.raw_.WalkKeys(tx.raw(), options, visit);
}

}  // namespace tarsk::kvstore

#endif  // TARSK_KVSTORE_TABLE_H_
