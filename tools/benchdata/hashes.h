// The object hashes the benchmarks write and read: the same text for the
// same number in every tool and every run, so a store filled by one run can
// be read by another.
//
// Thread-safety: stateless; safe to call from any thread.
#ifndef TARSK_TOOLS_BENCHDATA_HASHES_H_
#define TARSK_TOOLS_BENCHDATA_HASHES_H_

#include <cstdint>
#include <string>

namespace tarsk::benchdata {

// Deterministic, well spread, lower-case hex text of `len` characters for
// hash number `i`.
std::string HashOf(int64_t i, int len);

}  // namespace tarsk::benchdata

#endif  // TARSK_TOOLS_BENCHDATA_HASHES_H_
