/*
 * Maps a named database onto one stretch of a store's keys. AddTable gives each table a prefix
 * inside it, so Inspect and Truncate need only key bounds. Close goes through the registered
 * tables instead.
 */
#include "kvstore/db.h"

#include <utility>

#include "kvstore/names.h"
#include "kvstore/store.h"

namespace tarsk::kvstore {

DB::DB(Store* store, std::string name)
    : store_(store), name_(std::move(name)), namespace_("$" + name_ + "$") {}

base::Result<std::unique_ptr<DB>> NewDB(Store* store, std::string_view name) {
  if (!IsValidName(name)) {
    return base::Error::New("invalid database name '" + std::string(name) + "'");
  }
  return std::make_unique<DB>(store, std::string(name));
}

void DB::AddTable(std::shared_ptr<TableInterface> table) {
  table->SetNamespace(namespace_ + table->Name() + "$");
  table->SetDB(this);
  absl::MutexLock lock(&mu_);
  table_map_.insert_or_assign(table->Name(), std::move(table));
}

base::Error DB::Inspect(absl::FunctionRef<void(std::string_view key, std::string_view value)> fn) {
  if (store_ == nullptr) return base::Error::New("the db has not been added to a store");
  base::Result<Iterator> it = store_->NewIterator({namespace_, namespace_ + "\xff\xff"});
  if (!it.ok()) return it.error();
  for (bool valid = it->SeekToFirst(); valid; valid = it->Next()) fn(it->key(), it->value());
  // The loop also ends on an engine error; the status tells that from a full visit.
  return it->status();
}

base::Error DB::Truncate() {
  if (store_ == nullptr) return base::Error::New("the db has not been added to a store");
  absl::MutexLock lock(&mu_);
  // For "app" the range starts at "$app$"; "$app2$" sorts past its end because '2' is above '$'.
  return store_->DeleteRange(namespace_, namespace_ + "\xff");
}

base::Error DB::Close() {
  absl::MutexLock lock(&mu_);
  base::Error last;
  // The lock stays held here, so a table's Close must not call back into AddTable, Truncate or
  // Close.
  for (auto& [name, table] : table_map_) {
    if (base::Error err = table->Close(); !err.ok()) last = err;
  }
  return last;
}

}  // namespace tarsk::kvstore
