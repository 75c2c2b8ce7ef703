// IP address text helpers.
#ifndef TARSK_IPUTILS_IPUTILS_H_
#define TARSK_IPUTILS_IPUTILS_H_

#include <sys/socket.h>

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

// A "host:port" text split: the host without brackets ("[2001:db8::1]:80"
// gives 2001:db8::1), the port 1..65535, or 0 too when `allow_zero_port`.
// Nothing when the text is not of that form; the host is not checked.
struct HostPort {
  std::string host;
  int port = 0;
};
std::optional<HostPort> SplitHostPort(std::string_view text, bool allow_zero_port = false);

// The socket address of an IP address `host` (IPv6 possibly bracketed) and
// `port`; false when `host` is not an IP address.
bool ToSockAddr(std::string_view host, int port, sockaddr_storage* addr, socklen_t* len);

// Why `host` (an IP address, IPv6 possibly bracketed) and `port` cannot be
// bound, found by a bind of our own: "bind: address already in use", ... .
// Servers built on libraries that do not say why use it.
std::string BindFailure(std::string_view host, int port);

}  // namespace tarsk::iputils

#endif  // TARSK_IPUTILS_IPUTILS_H_
