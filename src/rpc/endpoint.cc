/*
 * Turns an endpoint URL into a dial target and picks which connection a call should use.
 * ParseEndpoint cuts the URL from left to right, scheme, authority, then host and port, and
 * returns at the first part that does not fit. ChooseConn works on a plain list of states and
 * returns an index into it, so the caller must keep its connections in the same order.
 */
#include "rpc/endpoint.h"

#include "absl/strings/ascii.h"
#include "base/rands.h"

namespace tarsk::rpc {
namespace {

base::Error ParseFailed(std::string_view why) {
  return base::Error::New("parse endpoint failed: " + std::string(why));
}

bool IsSchemeChar(char c, bool first) {
  if (absl::ascii_isalpha(static_cast<unsigned char>(c))) return true;
  return !first &&
         (absl::ascii_isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

}  // namespace

base::Result<Endpoint> ParseEndpoint(std::string_view url) {
  const std::string quoted = "parse \"" + std::string(url) + "\": ";
  size_t colon = url.find(':');
  bool valid_scheme = colon != std::string_view::npos && colon > 0;
  for (size_t i = 0; valid_scheme && i < colon; ++i) valid_scheme = IsSchemeChar(url[i], i == 0);
  if (!valid_scheme) return ParseFailed(quoted + "missing protocol scheme");

  std::string scheme = absl::AsciiStrToLower(std::string(url.substr(0, colon)));
  // A URL without a scheme can end up here: "api.example:8003" reads as scheme "api.example".
  if (scheme != "http" && scheme != "https") {
    return ParseFailed("invalid scheme '" + scheme + "'");
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return ParseFailed(quoted + "missing host");
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user info, so "a@b@host" leaves "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  std::string_view host = authority;
  std::string_view port;
  // Brackets come first because an IPv6 address has colons of its own: "[::1]:80" gives host
  // "[::1]" and port "80".
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return ParseFailed(quoted + "missing ']' in host");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return ParseFailed(quoted + "invalid port after host");
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty() || host == "[]") return ParseFailed(quoted + "missing host");
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '%') {
      return ParseFailed(quoted + "invalid character in host name");
    }
  }
  for (char c : port) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) {
      return ParseFailed(quoted + "invalid port after host");
    }
  }
  // "host:" means the default port, as an empty port does in a URL.
  std::string target(host);
  if (!port.empty()) target.append(":").append(port);
  return Endpoint{scheme == "https", std::move(target)};
}

std::optional<size_t> ChooseConn(const std::vector<ConnState>& states) {
  auto rand = [](size_t n) {
    // n must be at least 1; both uses below rule out an empty list first.
    return static_cast<size_t>(base::rands::Int(0, static_cast<int64_t>(n) - 1));
  };
  if (states.empty()) return std::nullopt;
  if (states.size() == 1) return 0;
  // Groups in order of preference: the first with a member wins. For {connecting, idle, ready} the
  // members are {1, 2}, and index 0 is not considered.
  const std::vector<std::vector<ConnState>> groups = {
      {ConnState::kReady, ConnState::kIdle},
      {ConnState::kConnecting},
      {ConnState::kTransientFailure},
  };
  for (const auto& group : groups) {
    std::vector<size_t> members;
    for (size_t i = 0; i < states.size(); ++i) {
      for (ConnState s : group) {
        if (states[i] == s) members.push_back(i);
      }
    }
    if (!members.empty()) return members[rand(members.size())];
  }
  // Reached only when every state is kShutdown, the one state in no group.
  return rand(states.size());
}

}  // namespace tarsk::rpc
