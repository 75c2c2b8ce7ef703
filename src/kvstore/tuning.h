// How a store's engine is sized: write buffers from the machine's memory,
// background file sync from the disk speed level, and one memory budget shared
// by every store of the process (so the 20 shards of the key store stay within
// the memory ceiling together).
//
// The rules are pure functions so they can be checked without a machine of
// each size. Thread-safety: all functions may be called from any thread.
#ifndef TARSK_KVSTORE_TUNING_H_
#define TARSK_KVSTORE_TUNING_H_

#include <cstdint>

namespace tarsk::kvstore {

// The per-store write buffer (memtable) size for a machine with `memory_gb`
// GiB: 2 MiB per GiB, at most 256 MiB; 0 (keep the engine's default) while
// that comes to 4 MiB or less.
uint64_t WriteBufferSizeForMemoryGB(int64_t memory_gb);

// The background file-sync step for a disk speed level (fsutils::Speed):
// 1 MiB on the two fast levels, 0 (keep the engine's default) otherwise.
uint64_t BytesPerSyncForDiskLevel(int level);

// What all stores of the process share. Write buffers are charged to the block
// cache, so the cache capacity bounds both together.
struct EngineMemoryBudget {
  uint64_t block_cache_bytes = 0;   // 0: no shared budget, engine defaults per store
  uint64_t write_buffer_bytes = 0;  // total memtable memory before stores flush early
  bool operator==(const EngineMemoryBudget&) const = default;
};

// A quarter of the memory ceiling for the shared cache (at most 1 GiB), an
// eighth for write buffers (at most 512 MiB); no shared budget when the
// ceiling is unknown (0).
EngineMemoryBudget EngineMemoryBudgetForCeiling(int64_t ceiling_bytes);

// The budget in force: fixed from mem::MemoryCeilingBytes() when the first
// store of the process opens, and the same for every later store.
EngineMemoryBudget ProcessEngineMemoryBudget();

}  // namespace tarsk::kvstore

#endif  // TARSK_KVSTORE_TUNING_H_
