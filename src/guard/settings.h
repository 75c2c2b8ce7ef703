// configs/security.yaml under the node's root: who may use the index port.
// Every setting is off by default, and then the port speaks plaintext to
// every address with no rule applied to any call.
#ifndef TARSK_GUARD_SETTINGS_H_
#define TARSK_GUARD_SETTINGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "guard/cidr.h"

namespace tarsk::guard {

inline constexpr const char* kSettingsFile = "security.yaml";

inline constexpr const char* kCertFileKey = "tls.certFile";
inline constexpr const char* kKeyFileKey = "tls.keyFile";
inline constexpr const char* kClientCAFileKey = "tls.clientCAFile";
inline constexpr const char* kBindNodeIdsKey = "identity.bindNodeIds";
inline constexpr const char* kAllowKey = "allow";
inline constexpr const char* kOwnAddressOnlyKey = "register.ownAddressOnly";
inline constexpr const char* kRateKey = "limits.callsPerSecondPerAddress";

struct TlsSettings {
  // PEM files, absolute once loaded. Both set: the port speaks TLS only.
  std::string cert_file;  // "tls.certFile": the server's certificate chain
  std::string key_file;   // "tls.keyFile": its private key
  // "tls.clientCAFile": CA bundle that must have signed every caller's
  // certificate; empty: callers present none.
  std::string client_ca_file;
  bool on() const { return !cert_file.empty(); }
  bool client_certificates() const { return !client_ca_file.empty(); }
};

struct Settings {
  TlsSettings tls;
  // "identity.bindNodeIds": a call names only node ids its client
  // certificate names.
  bool bind_node_ids = false;
  // "allow": the callers' address ranges; empty: every address.
  std::vector<Cidr> allow;
  // "register.ownAddressOnly": registerNode registers the caller's address
  // only.
  bool own_address_only = false;
  // "limits.callsPerSecondPerAddress": 0 for no limit.
  uint64_t calls_per_second_per_address = 0;

  // Whether some rule looks at each call; false leaves the request path as
  // it is without any of this.
  bool Guarded() const {
    return bind_node_ids || !allow.empty() || own_address_only || calls_per_second_per_address > 0;
  }
};

// Reads <configs_dir>/security.yaml, writing it with the defaults when it is
// missing; relative file names are taken under `root_dir`. Every setting
// that cannot be honoured is an error naming the file, the key and the
// reason: an unknown key, a value of the wrong form, a file that cannot be
// read or holds no usable PEM data, a key that does not match its
// certificate, one of tls.certFile and tls.keyFile without the other,
// tls.clientCAFile without a server certificate, identity.bindNodeIds without
// client certificates.
base::Result<Settings> LoadSettings(const std::string& configs_dir, const std::string& root_dir);

// The text written for a missing file.
std::string DefaultText();

}  // namespace tarsk::guard

#endif  // TARSK_GUARD_SETTINGS_H_
