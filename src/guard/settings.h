// configs/security.yaml under the node's root: who may use the index port.
// Every setting is off by default, and then the port speaks plaintext to
// every address with no rule applied to any call.
#ifndef TARSK_GUARD_SETTINGS_H_
#define TARSK_GUARD_SETTINGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/time/time.h"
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
inline constexpr const char* kMaxMessageKey = "limits.maxMessageMiB";
inline constexpr const char* kIpv6PrefixKey = "limits.ipv6PrefixLength";
inline constexpr const char* kMaxConnectionsKey = "limits.maxConnections";
inline constexpr const char* kConnectionsPerAddressKey = "limits.connectionsPerAddress";
inline constexpr const char* kStreamsPerConnectionKey = "limits.streamsPerConnection";
inline constexpr const char* kHandshakeKey = "limits.handshakeSeconds";
inline constexpr const char* kIdleKey = "limits.idleSeconds";
inline constexpr const char* kMemoryKey = "limits.memoryMiB";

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

// What the port spends on its callers before any rule is asked: descriptors,
// connections, streams and memory. Every bound is on by default.
struct Limits {
  // "limits.maxMessageMiB": the largest request, after decompression, and
  // the largest response.
  uint64_t max_message_mib = 512;
  // "limits.ipv6PrefixLength": IPv6 callers are counted by this prefix (one
  // host is usually given a whole /64) in every per-address table: the
  // connection bound, the call rate and the refusal log.
  int ipv6_prefix_length = 64;
  // "limits.maxConnections": open connections on the port; at the bound a
  // new one closes the one idle longest. Lowered at start to what the
  // open-files limit allows.
  size_t max_connections = 20000;
  // "limits.connectionsPerAddress": open connections from one address (IPv6:
  // one prefix); beyond it a new one is closed at once.
  size_t connections_per_address = 256;
  // "limits.streamsPerConnection": calls under way at once on one connection.
  uint32_t streams_per_connection = 100;
  // "limits.handshakeSeconds": time a new connection has to finish its TLS
  // handshake and send its HTTP/2 preface.
  absl::Duration handshake = absl::Seconds(5);
  // "limits.idleSeconds": a connection with no call for this long is closed
  // (clients reconnect on their own); zero: never.
  absl::Duration idle = absl::Seconds(600);
  // "limits.memoryMiB": memory the server's connections and calls may hold.
  uint64_t memory_mib = 2048;

  size_t max_message_bytes() const { return static_cast<size_t>(max_message_mib) << 20; }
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
  Limits limits;

  // Whether some rule looks at each call; false leaves the request path as
  // it is without any of this.
  bool Guarded() const {
    return bind_node_ids || !allow.empty() || own_address_only || calls_per_second_per_address > 0;
  }
};

// Reads <configs_dir>/security.yaml, writing it with the defaults when it is
// missing; relative file names are taken under `root_dir`; a key not given
// keeps its default. Every setting that cannot be honoured is an error naming
// the file, the key and the reason: an unknown key or one given twice (these
// also Is(settingsfile::KeyError())), a value of the wrong form or out of its
// range (the range is in the message), a file that cannot be read or holds no
// usable PEM data, a key that does not match its certificate, a key that
// other users can read (KeyFileIsPrivate), one of
// tls.certFile and tls.keyFile without the other, tls.clientCAFile without a
// server certificate, identity.bindNodeIds without client certificates.
base::Result<Settings> LoadSettings(const std::string& configs_dir, const std::string& root_dir);

// The text written for a missing file.
std::string DefaultText();

}  // namespace tarsk::guard

#endif  // TARSK_GUARD_SETTINGS_H_
