// A process-wide cache of compiled regular expressions, so that patterns used
// on hot paths (such as the console log's colour markup) are compiled once.
//
// Thread-safety: Compile may be called from any thread. Look-ups share a
// reader lock; only the first compilation of a pattern takes the writer lock.
// The returned RE2 is immutable and may be used by many threads at once.
#ifndef TARSK_BASE_PATTERNS_H_
#define TARSK_BASE_PATTERNS_H_

#include <re2/re2.h>

#include <memory>
#include <string_view>

#include "base/error.h"

namespace tarsk::base::patterns {

// The compiled form of `pattern` (RE2 syntax, UTF-8), compiled on the first
// call with that exact text and shared afterwards: equal texts give the same
// object. An invalid pattern gives an error "invalid pattern '<pattern>': ..."
// and is not cached, so the cache holds only patterns that compiled. Entries
// are never evicted; pass fixed pattern texts, not texts built from input.
Result<std::shared_ptr<const re2::RE2>> Compile(std::string_view pattern);

}  // namespace tarsk::base::patterns

#endif  // TARSK_BASE_PATTERNS_H_
