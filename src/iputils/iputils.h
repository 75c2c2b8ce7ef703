// IP address text helpers.
#ifndef TARSK_IPUTILS_IPUTILS_H_
#define TARSK_IPUTILS_IPUTILS_H_

#include <optional>
#include <string>
#include <string_view>

namespace tarsk::iputils {

// True exactly for an IPv4 address in dotted decimal (no leading zeros) or an
// IPv6 address in a standard text form (with "::" and a dotted IPv4 tail
// allowed). No blanks, ports, brackets, zones or host names.
bool IsValid(std::string_view ip);

// The canonical text of an address: IPv4 and IPv4-mapped IPv6 in dotted
// decimal, other IPv6 in the compressed lower-case form. Nothing when `ip`
// is not an address.
std::optional<std::string> Canonical(std::string_view ip);

// The peer address of a gRPC call ("ipv4:1.2.3.4:5", "ipv6:[::1]:5", also
// percent-encoded brackets) in canonical form, without the port. Nothing when
// the peer is not a TCP address.
std::optional<std::string> PeerIP(std::string_view peer);

}  // namespace tarsk::iputils

#endif  // TARSK_IPUTILS_IPUTILS_H_
