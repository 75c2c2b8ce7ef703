// Engine-side pieces shared by this component's .cc files. It includes the
// engine's headers, so it is never included from a public header.
#ifndef TARSK_KVSTORE_ENGINE_H_
#define TARSK_KVSTORE_ENGINE_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "kvstore/iterator.h"
#include "kvstore/store.h"
#include "rocksdb/cache.h"
#include "rocksdb/db.h"
#include "rocksdb/env.h"
#include "rocksdb/write_buffer_manager.h"

namespace tarsk::kvstore {

// NotFound becomes NotFoundError(); anything else an error with the engine's text.
base::Error StatusToError(const rocksdb::Status& status);

// The log sink handed to every engine: drops informational messages, hands
// errors and fatal messages to the node log under "KV".
std::shared_ptr<rocksdb::Logger> NewEngineLogger();

// The process-wide cache and write-buffer manager behind
// ProcessEngineMemoryBudget(); both null when there is no budget.
struct SharedEngineMemory {
  std::shared_ptr<rocksdb::Cache> block_cache;
  std::shared_ptr<rocksdb::WriteBufferManager> write_buffers;
};
const SharedEngineMemory& ProcessEngineMemory();

struct EngineMemory::Rep {
  SharedEngineMemory shared;
};

struct Iterator::Rep {
  // Declared before the iterator so they outlive it: the engine reads the bounds
  // through read_options while iterating, and the engine must stay open.
  EngineRef engine;
  std::string lower;
  std::string upper;
  rocksdb::Slice lower_slice;
  rocksdb::Slice upper_slice;
  rocksdb::ReadOptions read_options;
  std::unique_ptr<rocksdb::Iterator> it;

  // Sets the bounds into read_options; call before creating `it`. When both
  // bounds lie in one group of `groups`, the engine may skip files by their
  // group filter; otherwise it reads in plain key order.
  void SetBounds(std::string lower_bound, std::string upper_bound, const KeyGroups& groups);
};

struct PinnedValue::Rep {
  EngineRef engine;
  rocksdb::PinnableSlice slice;
};

}  // namespace tarsk::kvstore

#endif  // TARSK_KVSTORE_ENGINE_H_
