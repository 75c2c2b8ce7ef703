// The trust boundary of the index port: the one place that decides, from who
// calls (the caller's address, the URI SANs of its verified client
// certificate, how often it calls) and which node ids the request names,
// whether a call may go on. A handler asks it first; the handlers themselves
// carry no rule.
//
// Rules, in the order they are asked (settings in guard/settings.h):
//   allow                            PERMISSION_DENIED
//   limits.callsPerSecondPerAddress  RESOURCE_EXHAUSTED
//   identity.bindNodeIds             PERMISSION_DENIED
//   register.ownAddressOnly          PERMISSION_DENIED
// Each refusal is counted in tarsk_index_denied_total{reason} and logged, at
// most once a minute per address. The rate and the log count an IPv6 caller
// by its prefix (limits.ipv6PrefixLength, CallerKey).
//
// Thread-safety: Check may be called from any thread.
#ifndef TARSK_GUARD_GUARD_H_
#define TARSK_GUARD_GUARD_H_

#include <grpcpp/support/status.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "absl/types/span.h"
#include "guard/rate_limiter.h"
#include "guard/refusal_log.h"
#include "guard/settings.h"

namespace tarsk::metrics {
class Registry;
class Counter;
}  // namespace tarsk::metrics

namespace tarsk::guard {

// The certificate URI SANs that name node ids.
inline constexpr std::string_view kNodeURIPrefix = "tarsk://node/";
inline constexpr std::string_view kAdminURI = "tarsk://admin";

// What the guard needs to know of a call; each asked at most once a Check,
// and only by a rule that is on.
class CallView {
 public:
  virtual ~CallView() = default;
  // The caller's address in canonical text (as parseNodeIP gives it);
  // nothing when the call has no TCP peer.
  virtual std::optional<std::string> PeerIP() const = 0;
  // The URI SANs of the caller's verified client certificate; empty without
  // one.
  virtual std::vector<std::string> PeerURIs() const = 0;
};

// What a request names.
struct Request {
  std::string_view method;  // wire name, for the log
  // Node ids the request names; 0 names none (the handler refuses it).
  absl::Span<const uint64_t> node_ids;
  // registerNode's nodeIP; null for the other methods.
  const std::string* register_ip = nullptr;
};

class Guard {
 public:
  struct Options {
    Settings settings;
    metrics::Registry* metrics = nullptr;         // nullptr: nothing counted
    std::function<absl::Time()> now = nullptr;    // empty: absl::Now
    size_t max_addresses = kDefaultMaxAddresses;  // the rate table's bound
    // Where refusal lines go; empty: the node log, tag "INDEX_SERVICE".
    std::function<void(const std::string&)> log = nullptr;
  };
  explicit Guard(Options options);
  ~Guard();

  // OK when the call may go on, else the status to answer it with.
  grpc::Status Check(const CallView& call, const Request& request);

  // What registerNode stores for `node_ip`, a valid address of a call that
  // Check let through: with register.ownAddressOnly its canonical text, the
  // caller's own address as the rule compared it, since readers are handed
  // it and the health check dials it; otherwise `node_ip` as sent.
  std::string RegisteredIP(const std::string& node_ip) const;

 private:
  enum Reason { kAllow, kRate, kIdentity, kOwnAddress, kReasons };
  // Counts and logs the refusal; `ip` as far as it was asked.
  grpc::Status Refuse(Reason reason, grpc::StatusCode code, const CallView& call,
                      std::optional<std::string> ip, const Request& request, std::string message);
  std::optional<std::string> CheckIdentity(const CallView& call, const Request& request) const;
  // The key of `ip` in the per-address tables (CallerKey); "" for none.
  std::string CallerKeyOf(const std::optional<std::string>& ip) const;

  const Settings settings_;
  std::unique_ptr<RateLimiter> rate_;  // null without a limit
  RefusalLog log_;
  metrics::Counter* denied_[kReasons] = {};
};

}  // namespace tarsk::guard

#endif  // TARSK_GUARD_GUARD_H_
