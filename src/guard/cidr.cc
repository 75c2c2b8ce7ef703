/*
 * Turns address and CIDR text into bytes, tests whether a range holds an address, and builds the
 * text keys for callers. ParseCidr gets its base from ParseAddress, so bases and single addresses
 * share one form and Contains can compare bytes directly. IPv4 takes bytes 0 to 3 with the rest
 * zero, and the v4 flag tells the families apart.
 */
#include "guard/cidr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tarsk::guard {

std::optional<Address> ParseAddress(std::string_view ip) {
  // inet_pton wants a terminated text; addresses are short.
  char text[INET6_ADDRSTRLEN + 1];
  if (ip.empty() || ip.size() >= sizeof(text)) return std::nullopt;
  std::memcpy(text, ip.data(), ip.size());
  text[ip.size()] = '\0';
  Address out;
  if (inet_pton(AF_INET, text, out.bytes.data()) == 1) {
    out.v4 = true;
    return out;
  }
  if (inet_pton(AF_INET6, text, out.bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(out.bytes.data(), kMapped, sizeof(kMapped)) == 0) {
    std::memmove(out.bytes.data(), out.bytes.data() + 12, 4);
    std::memset(out.bytes.data() + 4, 0, 12);
    out.v4 = true;
  }
  return out;
}

bool Cidr::Contains(const Address& address) const {
  if (address.v4 != base.v4) return false;
  const int whole = prefix / 8;
  if (std::memcmp(address.bytes.data(), base.bytes.data(), static_cast<size_t>(whole)) != 0) {
    return false;
  }
  const int rest = prefix % 8;
  // Needed for /128 too, where bytes[whole] would lie past the end of the array.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (address.bytes[whole] & mask) == (base.bytes[whole] & mask);
}

std::optional<Cidr> ParseCidr(std::string_view text) {
  const size_t slash = text.find('/');
  std::optional<Address> base = ParseAddress(text.substr(0, slash));
  if (!base.has_value()) return std::nullopt;
  const int width = base->v4 ? 32 : 128;
  int prefix = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const char* end = digits.data() + digits.size();
    // Three digits at most keep the number below 1000, so it cannot overflow an int.
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos ||
        std::from_chars(digits.data(), end, prefix).ptr != end || prefix > width) {
      return std::nullopt;
    }
  }
  return Cidr{*base, prefix};
}

std::string CallerKey(const Address& address, int ipv6_prefix_length) {
  char text[INET6_ADDRSTRLEN];
  if (address.v4) {
    if (inet_ntop(AF_INET, address.bytes.data(), text, sizeof(text)) == nullptr) return "";
    return text;
  }
  const int prefix = std::clamp(ipv6_prefix_length, 1, 128);
  std::array<uint8_t, 16> masked = address.bytes;
  for (int bit = prefix; bit < 128; ++bit) {
    // Clears one bit past the prefix, counting from the top of each byte: for /60, bits 60 to 63
    // are the low 4 bits of byte 7.
    masked[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
  if (inet_ntop(AF_INET6, masked.data(), text, sizeof(text)) == nullptr) return "";
  if (prefix == 128) return text;
  return std::string(text) + "/" + std::to_string(prefix);
}

}  // namespace tarsk::guard
