// The machine's memory, in whole GiB, and the process's memory ceiling derived
// from it. The storage engine sizes its write buffers and its process-wide
// memory budget from these figures.
//
// Thread-safety: every function may be called from any thread.
#ifndef TARSK_MEM_MEM_H_
#define TARSK_MEM_MEM_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarsk::mem {

// Total memory in whole GiB, at least 1. The first successful probe of
// /proc/meminfo is cached for the life of the process and sets the memory
// ceiling; when the probe fails the answer is 1 and nothing is cached or set.
int64_t SystemMemoryGB();

// The memory ceiling in bytes: 80 % of SystemMemoryGB() GiB once a probe has
// succeeded, 0 before. It is a budget for the process's large consumers (the
// storage engine's caches and write buffers), not a hard limit.
int64_t MemoryCeilingBytes();

// The rules behind the probe, as pure functions.

// Whole GiB of `total_bytes`, at least 1.
int64_t MemoryGBFromTotalBytes(uint64_t total_bytes);
// 80 % of `gb` GiB, rounded down.
int64_t CeilingBytesForGB(int64_t gb);
// The "MemTotal:" figure of a /proc/meminfo text, in bytes; nullopt when the
// line is missing or malformed.
std::optional<uint64_t> ParseMemTotalBytes(std::string_view meminfo);

}  // namespace tarsk::mem

#endif  // TARSK_MEM_MEM_H_
