// Random integers for picks that need no cryptographic strength (for example
// choosing one of several nodes that hold a key).
//
// Thread-safety: safe to call from any thread. By default each thread draws
// from its own generator, seeded unpredictably on the thread's first call, so
// calls do not contend.
#ifndef TARSK_BASE_RANDS_H_
#define TARSK_BASE_RANDS_H_

#include <cstdint>
#include <functional>

namespace tarsk::base::rands {

// A random integer between a and b, both included; a and b may come in either
// order. The result is min + r % (span + 1) for a non-negative 63-bit random r,
// so when the span exceeds 2^63 the upper part of the range is never drawn, and
// over the full int64 range (span + 1 wraps to 0) the result is always min.
int64_t Int(int64_t a, int64_t b);

// Makes every thread draw its random bits from `source` (its low 63 bits are
// used) until called again; an empty function restores the default generators.
// Calls into `source` are serialized, so it need not be thread-safe. Meant for
// tests that have to drive random picks: a source returning k makes Int(a, b)
// return min + k % (span + 1).
void SetSourceForTesting(std::function<uint64_t()> source);

}  // namespace tarsk::base::rands

#endif  // TARSK_BASE_RANDS_H_
