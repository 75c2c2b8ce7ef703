#include "kvstore/tuning.h"

#include <algorithm>

#include "kvstore/engine.h"
#include "mem/mem.h"

namespace tarsk::kvstore {

uint64_t WriteBufferSizeForMemoryGB(int64_t memory_gb) {
  constexpr int64_t kMaxMiB = 256;
  const int64_t mib = memory_gb >= kMaxMiB / 2 ? kMaxMiB : 2 * memory_gb;
  if (mib <= 4) return 0;
  return static_cast<uint64_t>(mib) << 20;
}

uint64_t BytesPerSyncForDiskLevel(int level) {
  // Levels 1 ("extremely fast") and 2 ("fast"); slow or unmeasured disks keep the default.
  return level == 1 || level == 2 ? uint64_t{1} << 20 : 0;
}

EngineMemoryBudget EngineMemoryBudgetForCeiling(int64_t ceiling_bytes) {
  if (ceiling_bytes <= 0) return {};
  // Index entries are small: a 1 GiB cache holds the hot blocks of tens of
  // millions of them, and bounding it keeps the node's footprint flat however
  // many entries it stores, on a big machine too.
  constexpr uint64_t kMaxBlockCache = uint64_t{1} << 30;
  constexpr uint64_t kMaxWriteBuffers = uint64_t{512} << 20;
  const auto ceiling = static_cast<uint64_t>(ceiling_bytes);
  return {.block_cache_bytes = std::min(ceiling / 4, kMaxBlockCache),
          .write_buffer_bytes = std::min(ceiling / 8, kMaxWriteBuffers)};
}

const SharedEngineMemory& ProcessEngineMemory() {
  // Built once and never destroyed: engines may still be closing during static destruction.
  static const SharedEngineMemory* const memory = [] {
    mem::SystemMemoryGB();  // sets the ceiling if the node's start-up has not done so yet
    const EngineMemoryBudget budget = EngineMemoryBudgetForCeiling(mem::MemoryCeilingBytes());
    auto* shared = new SharedEngineMemory;
    if (budget.block_cache_bytes > 0) {
      shared->block_cache = rocksdb::NewLRUCache(budget.block_cache_bytes);
      shared->write_buffers = std::make_shared<rocksdb::WriteBufferManager>(
          budget.write_buffer_bytes, shared->block_cache);
    }
    return shared;
  }();
  return *memory;
}

EngineMemory::EngineMemory(uint64_t block_cache_bytes, uint64_t write_buffer_bytes)
    : block_cache_bytes_(block_cache_bytes),
      write_buffer_bytes_(write_buffer_bytes),
      rep_(std::make_unique<Rep>()) {
  if (block_cache_bytes > 0) rep_->shared.block_cache = rocksdb::NewLRUCache(block_cache_bytes);
  // Without a cache the write buffers are only bounded, not charged.
  rep_->shared.write_buffers =
      std::make_shared<rocksdb::WriteBufferManager>(write_buffer_bytes, rep_->shared.block_cache);
}

EngineMemory::~EngineMemory() = default;

std::shared_ptr<const EngineMemory> EngineMemory::New(uint64_t block_cache_bytes,
                                                      uint64_t write_buffer_bytes) {
  return std::shared_ptr<const EngineMemory>(
      new EngineMemory(block_cache_bytes, write_buffer_bytes));
}

uint64_t EngineMemory::BlockCacheUsage() const {
  return rep_->shared.block_cache != nullptr ? rep_->shared.block_cache->GetUsage() : 0;
}

EngineMemoryBudget ProcessEngineMemoryBudget() {
  const SharedEngineMemory& shared = ProcessEngineMemory();
  if (shared.block_cache == nullptr) return {};
  return {.block_cache_bytes = shared.block_cache->GetCapacity(),
          .write_buffer_bytes = shared.write_buffers->buffer_size()};
}

}  // namespace tarsk::kvstore
