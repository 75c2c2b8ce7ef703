// Helpers for building addresses from configuration values.
#ifndef TARSK_CONFIGUTILS_CONFIGUTILS_H_
#define TARSK_CONFIGUTILS_CONFIGUTILS_H_

#include <string>
#include <string_view>

namespace tarsk::configutils {

// Brackets an IPv6 address for use with a port ("2001:db8::1" → "[2001:db8::1]");
// anything else, an already bracketed address or the empty text, unchanged.
std::string QuoteIP(std::string_view ip);

}  // namespace tarsk::configutils

#endif  // TARSK_CONFIGUTILS_CONFIGUTILS_H_
