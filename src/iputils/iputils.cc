/*
 * Checks, normalises and converts IP addresses in text form, without resolving names. A colon is
 * what marks an address as IPv6; the rest must be dotted IPv4. Canonical gives one spelling per
 * address, and PeerIP brings a transport's peer string to that form. SplitHostPort and ToSockAddr
 * lead from "host:port" text to a socket address.
 */
#include "iputils/iputils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace tarsk::iputils {

namespace {

// A single pass that takes one number and one dot per round. Leading zeros are refused because
// some parsers read them as octal, so "010" could name two addresses.
bool IsDottedQuad(std::string_view ip) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < ip.size() && ip[i] >= '0' && ip[i] <= '9') {
      value = value * 10 + (ip[i] - '0');
      // Stops at a fourth digit or past 255, which also keeps `value` from overflowing.
      if (i - start >= 3 || value > 255) return false;
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || (len > 1 && ip[start] == '0')) return false;
    ++parts;
    // The text has to end right after the fourth number: "1.2.3" and "1.2.3.4." both fail.
    if (i == ip.size()) return parts == 4;
    if (ip[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool ParseV6(std::string_view ip, in6_addr* out) {
  // inet_pton stops at a NUL; text after one must not ride along as valid.
  if (ip.empty() || ip.size() > INET6_ADDRSTRLEN || ip.find('\0') != std::string_view::npos) {
    return false;
  }
  // The length check admits INET6_ADDRSTRLEN characters, and the NUL needs one more.
  char buf[INET6_ADDRSTRLEN + 1];
  std::memcpy(buf, ip.data(), ip.size());
  buf[ip.size()] = '\0';
  return inet_pton(AF_INET6, buf, out) == 1;
}

}  // namespace

bool IsValid(std::string_view ip) {
  if (ip.find(':') == std::string_view::npos) return IsDottedQuad(ip);
  in6_addr addr;
  return ParseV6(ip, &addr);
}

std::optional<std::string> Canonical(std::string_view ip) {
  if (ip.find(':') == std::string_view::npos) {
    if (!IsDottedQuad(ip)) return std::nullopt;
    return std::string(ip);
  }
  in6_addr addr;
  if (!ParseV6(ip, &addr)) return std::nullopt;
  char text[INET6_ADDRSTRLEN];
  if (IN6_IS_ADDR_V4MAPPED(&addr)) {
    if (inet_ntop(AF_INET, &addr.s6_addr[12], text, sizeof(text)) == nullptr) return std::nullopt;
  } else if (inet_ntop(AF_INET6, &addr, text, sizeof(text)) == nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::string> PeerIP(std::string_view peer) {
  std::string host;
  if (peer.starts_with("ipv4:")) {
    std::string_view rest = peer.substr(5);
    host = std::string(rest.substr(0, rest.rfind(':')));
  } else if (peer.starts_with("ipv6:")) {
    std::string rest(peer.substr(5));
    // Newer transports percent-encode the brackets.
    for (auto [from, to] : {std::pair{"%5B", "["}, std::pair{"%5D", "]"}}) {
      for (size_t pos; (pos = rest.find(from)) != std::string::npos;) rest.replace(pos, 3, to);
    }
    if (rest.empty() || rest[0] != '[') return std::nullopt;
    size_t close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    // inet_pton takes no zone, so "fe80::1%eth0" is cut to "fe80::1".
    if (size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  } else {
    return std::nullopt;
  }
  return Canonical(host);
}

std::optional<HostPort> SplitHostPort(std::string_view text, bool allow_zero_port) {
  // The last colon parts host from port, so "::1:80" leaves the host "::1", which is refused below
  // for want of brackets.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535 || (port == 0 && !allow_zero_port)) return std::nullopt;
  if (host.front() == '[') {
    // Refuses "[]". What stands between the brackets is not checked here; "[abc]:80" yields the
    // host "abc".
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 host needs its brackets
  }
  return HostPort{std::string(host), port};
}

// On false, `addr` and `len` may be partly filled and must not be used. The port is cut to 16
// bits, so callers check its range first.
bool ToSockAddr(std::string_view host, int port, sockaddr_storage* addr, socklen_t* len) {
  std::string ip(host);
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  *addr = {};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(*a);
    return inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(addr);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  *len = sizeof(*a);
  return inet_pton(AF_INET, ip.c_str(), &a->sin_addr) == 1;
}

// Tries the bind again on a new socket to learn its errno. If this attempt succeeds, the answer is
// still "bind: failed", as the function has no value for success.
std::string BindFailure(std::string_view host, int port) {
  if (port < 0 || port > 65535) return "invalid port " + std::to_string(port);
  sockaddr_storage addr;
  socklen_t len;
  if (!ToSockAddr(host, port, &addr, &len)) return "bind: invalid address";
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket: " + base::files::ErrnoText(errno);
  int one = 1;
  // Keeps connections in TIME_WAIT from making the port look taken.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  std::string reason = "bind: failed";
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // errno is read before close, which could overwrite it.
    reason = "bind: " + base::files::ErrnoText(errno);
  }
  close(fd);
  return reason;
}

}  // namespace tarsk::iputils
