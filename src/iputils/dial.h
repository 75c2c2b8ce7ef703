// A TCP reachability probe for IP addresses.
#ifndef TARSK_IPUTILS_DIAL_H_
#define TARSK_IPUTILS_DIAL_H_

#include <string_view>

#include "absl/time/time.h"

namespace tarsk::iputils {

// Opens a TCP connection to "host:port" (an IPv4 host bare, an IPv6 host in
// brackets) with a non-blocking connect bounded by `timeout`, closes it at
// once, and tells whether it was accepted. Hosts must be IP addresses: no
// name is ever resolved. Thread-safe.
bool DialTCP(std::string_view address, absl::Duration timeout);

}  // namespace tarsk::iputils

#endif  // TARSK_IPUTILS_DIAL_H_
