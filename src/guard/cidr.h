// Address ranges in CIDR notation, for the list of addresses that may call.
#ifndef TARSK_GUARD_CIDR_H_
#define TARSK_GUARD_CIDR_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsk::guard {

// An address in network byte order: 4 bytes for IPv4, 16 for IPv6.
struct Address {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};
};

// `ip` as an address: dotted decimal, or IPv6 text. An IPv4-mapped IPv6
// address counts as the IPv4 address it carries, as the caller's address of a
// call does. Nothing when `ip` is not an address.
std::optional<Address> ParseAddress(std::string_view ip);

// "10.0.0.0/8", "2001:db8::/32", or one address alone (all of its bits).
// Bits past the prefix are ignored, as most tools do.
struct Cidr {
  Address base;
  int prefix = 0;
  // IPv4 ranges hold IPv4 addresses only, IPv6 ranges IPv6 addresses only.
  bool Contains(const Address& address) const;
};
std::optional<Cidr> ParseCidr(std::string_view text);

// The key under which per-address tables (connections, call rate, refusal
// lines) count a caller: an IPv4 address alone, an IPv6 address by its
// first `ipv6_prefix_length` bits (1 to 128), since one IPv6 host is usually
// given a whole /64. Text such as "192.0.2.7" or "2001:db8:1:2::/64".
std::string CallerKey(const Address& address, int ipv6_prefix_length);

// Whether a CallerKey stands for a prefix (IPv6, shorter than /128) rather
// than one address.
inline bool IsPrefixKey(std::string_view key) { return key.find('/') != std::string_view::npos; }

}  // namespace tarsk::guard

#endif  // TARSK_GUARD_CIDR_H_
