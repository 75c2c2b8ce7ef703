// Text helpers.
//
// Thread-safety: stateless; safe to call from any thread.
#ifndef TARSK_BASE_STRINGS_H_
#define TARSK_BASE_STRINGS_H_

#include <string_view>

namespace tarsk::base::strings {

// Compares two dotted version texts component by component and returns -1, 0
// or 1. Components are compared as digit texts left-padded with '0' to the same
// length, so "1.10" > "1.9". A version with more components is greater when
// the shared ones are equal ("1.0" < "1.0.0"). An empty text is smaller than
// any other; two empty texts are equal. Non-digit components compare bytewise
// after the same padding.
int VersionCompare(std::string_view a, std::string_view b);

}  // namespace tarsk::base::strings

#endif  // TARSK_BASE_STRINGS_H_
