// Sentinel errors of the table storage engine. Each keeps its identity through
// any wrapping, so callers test with err.Is(kvstore::TableClosedError()).
#ifndef TARSK_KVSTORE_ERRORS_H_
#define TARSK_KVSTORE_ERRORS_H_

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace tarsk::kvstore {

// The longest record key a write accepts.
inline constexpr size_t kMaxKeyLength = 8192;
// The longest field value an index entry can carry (its length is stored in 2 bytes).
inline constexpr size_t kMaxFieldValueLength = 8192;

// "too long key": a record key longer than kMaxKeyLength on a write.
const base::Error& KeyTooLongError();
// "table closed": always handed out wrapped by TableClosed().
const base::Error& TableClosedError();
// "empty value": a ValueEncoder's Decode says the stored bytes hold no value;
// readers then use the zero value without error.
const base::Error& EmptyValueError();
// "skip": returned by a query callback to pass over an item uncounted.
const base::Error& SkipItemError();
// "not found": reading a key that is not there.
const base::Error& NotFoundError();
// "store closed": the store's engine was closed before the operation reached it.
const base::Error& StoreClosedError();
// Use of a transaction after it was closed or committed.
const base::Error& TxFinishedError();

// "table '<name>' closed: table closed", wrapping TableClosedError().
base::Error TableClosed(std::string_view table_name);

}  // namespace tarsk::kvstore

#endif  // TARSK_KVSTORE_ERRORS_H_
