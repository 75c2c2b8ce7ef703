/*
 * Carries out the table operations that need no value type, straight on the store or by opening a
 * transaction. Each of those first goes through UsableStore, which yields the store or the reason
 * there is none. After that the work is a matter of key ranges under the table's namespace, with
 * records and index entries in separate areas.
 */
#include "kvstore/raw_table.h"

#include <utility>

#include "kvstore/db.h"
#include "kvstore/errors.h"
#include "kvstore/names.h"
#include "kvstore/store.h"

namespace tarsk::kvstore {

base::Error RawTable::ClosedError() const { return TableClosed(name_); }

base::Error RawTable::AddField(std::string_view field_name) {
  if (!IsValidName(field_name)) {
    return base::Error::New("invalid field name '" + std::string(field_name) + "'");
  }
  // A repeated name returns ok without a second entry, so the list holds each field once.
  for (const std::string& known : field_names_) {
    if (known == field_name) return {};
  }
  field_names_.emplace_back(field_name);
  return {};
}

base::Result<Store*> RawTable::UsableStore() const {
  // The order matters: each pointer is checked before the next step reads through it.
  if (db_ == nullptr) return base::Error::New("the table has not been added to a db");
  Store* store = db_->store();
  if (store == nullptr) return base::Error::New("the db has not been added to a store");
  if (!store->IsOpened()) return base::Error::New("the store has not been opened");
  return store;
}

base::Result<RawTx> RawTable::NewTx(bool read_only) const {
  return NewTx(read_only ? RawTx::Mode::kReadOnly : RawTx::Mode::kReadWrite);
}

base::Result<RawTx> RawTable::NewTx(RawTx::Mode mode) const {
  base::Result<Store*> store = UsableStore();
  if (!store.ok()) return store.error();
  return RawTx(*store, mode);
}

base::Result<bool> RawTable::Exist(std::string_view key) const {
  base::Result<Store*> store = UsableStore();
  if (!store.ok()) return store.error();
  KeyBuffer full;
  AppendFullKey(key, &full);
  base::Result<PinnedValue> value = (*store)->Get(full.view());
  if (value.ok()) return true;
  // Only a missing key means false; other engine errors reach the caller.
  if (value.error().Is(NotFoundError())) return false;
  return value.error();
}

base::Result<int64_t> RawTable::Count() const {
  base::Result<Store*> store = UsableStore();
  if (!store.ok()) return store.error();
  const std::string area = namespace_ + "K$";
  base::Result<Iterator> it = (*store)->NewIterator({area, area + "\xff"});
  if (!it.ok()) return it.error();
  int64_t count = 0;
  for (bool valid = it->SeekToFirst(); valid; valid = it->Next()) ++count;
  // A failed iterator ends the loop early, and without this check a partial count would pass as
  // the total.
  if (base::Error err = it->status(); !err.ok()) return err;
  return count;
}

base::Error RawTable::DeleteRange(std::string_view start_key, std::string_view end_key) const {
  base::Result<Store*> store = UsableStore();
  if (!store.ok()) return store.error();
  // Both bounds lie in the record area, so index entries stay; WalkFields passes over those whose
  // record is gone when it loads values.
  return (*store)->DeleteRange(FullKey(start_key), FullKey(end_key));
}

base::Error RawTable::Truncate() {
  base::Result<Store*> store = UsableStore();
  if (!store.ok()) return store.error();
  absl::MutexLock lock(&mu_);
  return (*store)->DeleteRange(namespace_, namespace_ + "\xff");
}

base::Error RawTable::DropField(std::string_view field_name) {
  base::Result<Store*> store = UsableStore();
  if (!store.ok()) return store.error();
  // The added "$" ends the field name, so dropping "age" leaves the entries of "age2" alone.
  const std::string prefix = FieldKey(field_name) + "$";
  absl::MutexLock lock(&mu_);
  return (*store)->DeleteRange(prefix, prefix + "\xff");
}

}  // namespace tarsk::kvstore
