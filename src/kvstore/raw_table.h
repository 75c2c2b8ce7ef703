// The untyped half of a table: its name, namespace, field list, key layout,
// closed flag, the operations that never see a value, and the walks behind
// queries. Table<T> (table.h) puts the value type on top.
//
// Key layout below the table namespace NS ("$" + db + "$" + table + "$"):
//   record:      NS "K$" key                                  -> encoded value
//   field index: NS "F$" field "$" value 00 00 key len(value) -> empty
// where len(value) is the field value's length as 2 bytes, big-endian. The
// range [NS, NS FF) holds exactly the table's records and index entries.
//
// Thread-safety: key builders, reads, counts and walks run concurrently without
// locks. Truncate and DropField take the table's lock exclusively. SetDB,
// SetNamespace and AddField are set-up calls, made before the table is shared.
#ifndef TARSK_KVSTORE_RAW_TABLE_H_
#define TARSK_KVSTORE_RAW_TABLE_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/synchronization/mutex.h"
#include "base/error.h"
#include "kvstore/raw_tx.h"

namespace tarsk::kvstore {

class DB;
class Store;

// A key assembled in place; keys of up to 128 bytes stay on the stack, so
// building one on a hot path does not allocate.
class KeyBuffer {
 public:
  KeyBuffer() = default;
  KeyBuffer(const KeyBuffer&) = delete;
  KeyBuffer& operator=(const KeyBuffer&) = delete;

  KeyBuffer& Append(std::string_view part) {
    if (!on_heap_ && size_ + part.size() <= sizeof(inline_)) {
      std::memcpy(inline_ + size_, part.data(), part.size());
      size_ += part.size();
      return *this;
    }
    if (!on_heap_) {
      heap_.assign(inline_, size_);
      on_heap_ = true;
    }
    heap_.append(part);
    return *this;
  }
  void Clear() {
    size_ = 0;
    heap_.clear();
    on_heap_ = false;
  }
  std::string_view view() const {
    return on_heap_ ? std::string_view(heap_) : std::string_view(inline_, size_);
  }

 private:
  char inline_[128];
  size_t size_ = 0;
  bool on_heap_ = false;
  std::string heap_;
};

// The two parts of a field-index key; views into the key they came from.
struct FieldKeyParts {
  std::string_view field_value;
  std::string_view key;
};

// What a walk does; see Query<T> for the meaning of each setting.
struct WalkOptions {
  bool field_area = false;  // key walk over the index area (ForField) instead of records
  std::string_view offset_key;
  int64_t limit = -1;
  std::string_view prefix;
  bool reverse = false;
  bool keys_only = false;
  std::string_view field_name;  // field walks
  bool field_reverse = false;
  std::string_view field_prefix;
  std::string_view field_offset_key;
  const std::string* lte_operand = nullptr;  // encoded operand of the last FieldLte, if any
};

// Receives each item of a walk: the key (in a key walk without the area
// prefix), the stored value bytes (null with keys_only) and, in a field walk,
// the full index key. Returns whether to go on, SkipItemError() to pass over
// the item uncounted, or another error to end the walk with it.
using WalkVisitor = absl::FunctionRef<base::Result<bool>(
    std::string_view key, const std::string_view* value, std::string_view field_key)>;

class RawTable {
 public:
  explicit RawTable(std::string name) : name_(std::move(name)) {}
  RawTable(const RawTable&) = delete;
  RawTable& operator=(const RawTable&) = delete;

  const std::string& name() const { return name_; }
  const std::string& table_namespace() const { return namespace_; }
  void SetNamespace(std::string table_namespace) { namespace_ = std::move(table_namespace); }
  DB* db() const { return db_; }
  void SetDB(DB* db) { db_ = db; }

  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  void MarkClosed() { closed_.store(true, std::memory_order_release); }
  // "table '<name>' closed: table closed".
  base::Error ClosedError() const;

  // "invalid field name '<name>'" for a bad name; a known name changes nothing.
  base::Error AddField(std::string_view field_name);
  const std::vector<std::string>& field_names() const { return field_names_; }
  // Removes every index entry of the field in one range deletion; the field
  // stays in the list, so later writes index it again.
  base::Error DropField(std::string_view field_name);

  // NS "K$" key.
  std::string FullKey(std::string_view key) const;
  void AppendFullKey(std::string_view key, KeyBuffer* out) const;
  // NS "F$" field: the prefix of the field's index, without the "$" after it.
  std::string FieldKey(std::string_view field_name) const;
  std::string ComposeFieldKey(std::string_view key, std::string_view field_name,
                              std::string_view field_value) const;
  // Splits an index key of `field_name` by position alone (the namespace and
  // separators are not compared). "invalid field key" when the key is too short
  // for the layout or its stored length claims more bytes than it holds.
  base::Result<FieldKeyParts> DecodeFieldKey(std::string_view field_name,
                                             std::string_view field_key) const;

  // Fails with "the table has not been added to a db", "the db has not been
  // added to a store" or "the store has not been opened" when not usable yet.
  base::Result<RawTx> NewTx(bool read_only) const;
  base::Result<RawTx> NewTx(RawTx::Mode mode) const;

  // Operations directly on the engine, outside transactions; range deletions
  // do not wait for the disk.
  base::Result<bool> Exist(std::string_view key) const;
  base::Result<int64_t> Count() const;
  base::Error DeleteRange(std::string_view start_key, std::string_view end_key) const;
  base::Error Truncate();

  // The walks behind Query<T>::FindAll, run in `tx`.
  base::Error WalkKeys(RawTx& tx, const WalkOptions& options, WalkVisitor visit) const;
  base::Error WalkFields(RawTx& tx, const WalkOptions& options, WalkVisitor visit) const;

 private:
  base::Result<Store*> UsableStore() const;

  const std::string name_;
  std::string namespace_;
  DB* db_ = nullptr;  // not owned
  std::vector<std::string> field_names_;
  std::atomic<bool> closed_{false};
  absl::Mutex mu_;  // only Truncate and DropField take it
};

}  // namespace tarsk::kvstore

#endif  // TARSK_KVSTORE_RAW_TABLE_H_
