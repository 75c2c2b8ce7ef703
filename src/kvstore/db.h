// A DB: a named key namespace inside a store, holding tables.
#ifndef TARSK_KVSTORE_DB_H_
#define TARSK_KVSTORE_DB_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/synchronization/mutex.h"
#include "base/error.h"

namespace tarsk::kvstore {

class DB;
class Store;

// What a DB needs of a table. The typed Table<T> implements it.
class TableInterface {
 public:
  virtual ~TableInterface() = default;
  virtual base::Error Close() = 0;
  virtual const std::string& Name() const = 0;
  virtual void SetDB(DB* db) = 0;
  virtual void SetNamespace(std::string table_namespace) = 0;
};

// Every key a DB's tables write starts with the DB namespace "$" + name + "$".
//
// Thread-safety: safe for concurrent use. AddTable, Truncate and Close
// serialise on the DB's own lock; Inspect takes none.
class DB {
 public:
  // Use Store::NewDB (or kvstore::NewDB for an unregistered DB).
  DB(Store* store, std::string name);
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Gives the table its namespace (DB namespace + table name + "$") and this
  // DB, then registers it under its name, replacing a table of the same name.
  void AddTable(std::shared_ptr<TableInterface> table);

  const std::string& Name() const { return name_; }
  const std::string& Namespace() const { return namespace_; }
  Store* store() const { return store_; }

  // Visits every live key of the DB in ascending order, directly on the engine.
  // Key and value are valid only during the call.
  base::Error Inspect(absl::FunctionRef<void(std::string_view key, std::string_view value)> fn);

  // Deletes every key of the DB in one range deletion, without waiting for the
  // disk. Tables stay registered and open.
  base::Error Truncate();

  // Closes every table of the DB; all are closed even when one fails, and the
  // last error met is returned.
  base::Error Close();

 private:
  Store* const store_;  // not owned
  const std::string name_;
  const std::string namespace_;
  absl::Mutex mu_;
  std::map<std::string, std::shared_ptr<TableInterface>, std::less<>> table_map_
      ABSL_GUARDED_BY(mu_);
};

// A DB on `store` that the store does not know about; "invalid database name
// '<name>'" for a bad name. Store::NewDB is the normal way in.
base::Result<std::unique_ptr<DB>> NewDB(Store* store, std::string_view name);

}  // namespace tarsk::kvstore

#endif  // TARSK_KVSTORE_DB_H_
