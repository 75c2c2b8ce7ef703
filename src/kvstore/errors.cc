/*
 * Defines the engine's fixed error values, one shared object each, and the wrapper that adds a
 * table's name to the closed-table error.
 */
#include "kvstore/errors.h"

#include <string>

namespace tarsk::kvstore {

// Each sentinel is built once and never destroyed, so it may still be compared
// during static destruction.
#define TARSK_KVSTORE_SENTINEL(Name, text)                                            \
  const base::Error& Name() {                                                         \
    static const base::Error* const kError = new base::Error(base::Error::New(text)); \
    return *kError;                                                                   \
  }

// The first call builds the error, even when threads race for it; later calls return the same
// object.
TARSK_KVSTORE_SENTINEL(KeyTooLongError, "too long key")
TARSK_KVSTORE_SENTINEL(TableClosedError, "table closed")
TARSK_KVSTORE_SENTINEL(EmptyValueError, "empty value")
TARSK_KVSTORE_SENTINEL(SkipItemError, "skip")
TARSK_KVSTORE_SENTINEL(NotFoundError, "not found")
TARSK_KVSTORE_SENTINEL(StoreClosedError, "store closed")
TARSK_KVSTORE_SENTINEL(TxFinishedError, "transaction already finished")

#undef TARSK_KVSTORE_SENTINEL

base::Error TableClosed(std::string_view table_name) {
  std::string prefix;
  // The 17 covers the fixed text, 7 bytes before the name and 10 after, so "users" reserves 22.
  prefix.reserve(table_name.size() + 17);
  prefix.append("table '").append(table_name).append("' closed: ");
  return base::Error::Wrap(prefix, TableClosedError());
}

}  // namespace tarsk::kvstore
