#include "guard/guard.h"

#include <charconv>

#include "guard/cidr.h"
#include "iputils/iputils.h"
#include "metrics/metrics.h"
#include "remotelogs/remotelogs.h"

namespace tarsk::guard {

namespace {

constexpr const char* kReasonNames[] = {"allow", "rate", "identity", "own_address"};

std::string RefusedBy(const char* key, const std::string& detail) {
  return std::string("refused by '") + key + "': " + detail;
}

// Who a caller key stands for, in a refusal's text.
std::string Callers(const std::string& key) {
  return (IsPrefixKey(key) ? "addresses in " : "address ") + key;
}

// What the certificate's URI SANs let a call name.
struct Identity {
  bool admin = false;
  std::vector<uint64_t> node_ids;
  bool Names(uint64_t id) const {
    if (admin) return true;
    for (uint64_t own : node_ids) {
      if (own == id) return true;
    }
    return false;
  }
};

// A node id in the one form a certificate may write it: decimal digits, no
// leading zero, within 64 bits, not 0. Any other spelling names no node, so
// that "007" and "7" are never two URIs of one node.
std::optional<uint64_t> PlainNodeId(std::string_view digits) {
  if (digits.empty() || digits.front() == '0' ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t id = 0;
  const char* end = digits.data() + digits.size();
  const std::from_chars_result parsed = std::from_chars(digits.data(), end, id);
  if (parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;  // beyond 64 bits
  return id;
}

Identity IdentityOf(const std::vector<std::string>& uris) {
  Identity identity;
  for (const std::string& uri : uris) {
    if (uri == kAdminURI) {
      identity.admin = true;
      continue;
    }
    if (!uri.starts_with(kNodeURIPrefix)) continue;
    const std::string_view digits = std::string_view(uri).substr(kNodeURIPrefix.size());
    if (std::optional<uint64_t> id = PlainNodeId(digits)) identity.node_ids.push_back(*id);
  }
  return identity;
}

}  // namespace

Guard::Guard(Options options)
    : settings_(std::move(options.settings)),
      log_({.now = options.now,
            .sink = options.log ? std::move(options.log) : [](const std::string& line) {
              remotelogs::Println("INDEX_SERVICE", line);
            }}) {
  if (settings_.calls_per_second_per_address > 0) {
    rate_ = std::make_unique<RateLimiter>(
        RateLimiter::Options{.per_second = settings_.calls_per_second_per_address,
                             .max_addresses = options.max_addresses,
                             .now = options.now});
  }
  if (options.metrics != nullptr) {
    for (int r = 0; r < kReasons; ++r) {
      denied_[r] = &options.metrics->GetCounter(
          "tarsk_index_denied_total", "Index calls refused by a rule of security.yaml, by rule",
          {{"reason", kReasonNames[r]}});
    }
  }
}

Guard::~Guard() = default;

std::string Guard::CallerKeyOf(const std::optional<std::string>& ip) const {
  if (!ip.has_value()) return "";
  const std::optional<Address> address = ParseAddress(*ip);
  return address.has_value() ? CallerKey(*address, settings_.limits.ipv6_prefix_length) : *ip;
}

grpc::Status Guard::Refuse(Reason reason, grpc::StatusCode code, const CallView& call,
                           std::optional<std::string> ip, const Request& request,
                           std::string message) {
  if (denied_[reason] != nullptr) denied_[reason]->Inc();
  // The identity rule alone never needs the address; its refusals still
  // name it.
  if (!ip.has_value()) ip = call.PeerIP();
  log_.Refused(CallerKeyOf(ip), [&] {
    return std::string(request.method) + " from " + ip.value_or("an unknown address") + ": " +
           message;
  });
  return grpc::Status(code, std::move(message));
}

std::optional<std::string> Guard::CheckIdentity(const CallView& call,
                                                const Request& request) const {
  std::optional<Identity> identity;
  for (uint64_t id : request.node_ids) {
    if (id == 0) continue;
    if (!identity.has_value()) identity = IdentityOf(call.PeerURIs());
    if (!identity->Names(id)) {
      return RefusedBy(kBindNodeIdsKey,
                       "the client certificate does not name node id " + std::to_string(id));
    }
  }
  return std::nullopt;
}

grpc::Status Guard::Check(const CallView& call, const Request& request) {
  const bool needs_ip = !settings_.allow.empty() || rate_ != nullptr ||
                        (settings_.own_address_only && request.register_ip != nullptr);
  const std::optional<std::string> ip = needs_ip ? call.PeerIP() : std::nullopt;

  if (!settings_.allow.empty()) {
    if (!ip.has_value()) {
      return Refuse(kAllow, grpc::StatusCode::PERMISSION_DENIED, call, ip, request,
                    RefusedBy(kAllowKey, "the call has no peer address"));
    }
    const std::optional<Address> address = ParseAddress(*ip);
    bool listed = false;
    for (const Cidr& cidr : settings_.allow) {
      if (address.has_value() && cidr.Contains(*address)) {
        listed = true;
        break;
      }
    }
    if (!listed) {
      return Refuse(kAllow, grpc::StatusCode::PERMISSION_DENIED, call, ip, request,
                    RefusedBy(kAllowKey, "address " + *ip + " is not listed"));
    }
  }
  if (rate_ != nullptr) {
    // One bucket per IPv6 prefix: a host given a whole /64 would otherwise
    // have a bucket per address it picks, and push everyone else's out of
    // the bounded table.
    const std::string key = CallerKeyOf(ip);
    if (!rate_->Allow(key)) {
      return Refuse(kRate, grpc::StatusCode::RESOURCE_EXHAUSTED, call, ip, request,
                    RefusedBy(kRateKey, Callers(key.empty() ? "(none)" : key) + " made more than " +
                                            std::to_string(settings_.calls_per_second_per_address) +
                                            " calls in a second"));
    }
  }
  if (settings_.bind_node_ids) {
    if (std::optional<std::string> refused = CheckIdentity(call, request)) {
      return Refuse(kIdentity, grpc::StatusCode::PERMISSION_DENIED, call, ip, request,
                    std::move(*refused));
    }
  }
  if (settings_.own_address_only && request.register_ip != nullptr &&
      iputils::IsValid(*request.register_ip)) {
    // An empty or invalid nodeIP already means the caller's own address.
    const std::optional<std::string> wanted = iputils::Canonical(*request.register_ip);
    if (!ip.has_value() || wanted != ip) {
      return Refuse(
          kOwnAddress, grpc::StatusCode::PERMISSION_DENIED, call, ip, request,
          RefusedBy(kOwnAddressOnlyKey, *request.register_ip + " is not the caller's address " +
                                            ip.value_or("(none)")));
    }
  }
  return grpc::Status();
}

std::string Guard::RegisteredIP(const std::string& node_ip) const {
  if (!settings_.own_address_only) return node_ip;
  return iputils::Canonical(node_ip).value_or(node_ip);
}

}  // namespace tarsk::guard
