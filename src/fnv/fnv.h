// 64-bit FNV-1a over the Unicode code points of a text, which picks the shard
// of an object hash. For ASCII text it equals FNV-1a over the bytes.
#ifndef TARSK_FNV_FNV_H_
#define TARSK_FNV_FNV_H_

#include <cstdint>
#include <string_view>

namespace tarsk::fnv {

// Bytes that do not start a valid UTF-8 sequence count as U+FFFD and advance
// one byte, so every input has a hash.
uint64_t HashCodePoints(std::string_view text);

}  // namespace tarsk::fnv

#endif  // TARSK_FNV_FNV_H_
