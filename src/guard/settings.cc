/*
 * Turns the text of the settings file into a checked Settings, or into one error that names the
 * file and, where it can, the key. LoadSettings gets the text, has settingsfile::Load parse it
 * against kKnownKeys, and hands the root node to Parse. Parse reads one key after another through
 * small typed readers, which lean on Value to tell set from unset, and stops at the first error.
 * Rules that span several keys come last, once the values are in place. DefaultText and
 * ParseLimits both take their numbers from a default-built Limits, so the file written on a first
 * start agrees with what an absent key means.
 */
#include "guard/settings.h"

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>

#include "absl/strings/numbers.h"
#include "base/files.h"
#include "guard/tls_files.h"
#include "settingsfile/settings_file.h"

namespace tarsk::guard {

namespace {

// Ten digits long, which is why Rate accepts at most ten characters; raising it to eleven digits
// means changing that length too.
constexpr uint64_t kMaxRate = 1000000000;
// gRPC takes message sizes as an int.
constexpr uint64_t kMaxMessageMiB = 2047;
constexpr uint64_t kMaxConnections = 10000000;
// Fits in 32 bits, so the cast to uint32_t in ParseLimits loses nothing.
constexpr uint64_t kMaxStreams = 2147483647;
constexpr uint64_t kMaxHandshakeSeconds = 300;
// 30 days, or 2592000 seconds, the number shown in the error message.
constexpr uint64_t kMaxIdleSeconds = 30 * 86400;
constexpr uint64_t kMinMemoryMiB = 64;
// 1048576 MiB, which is 1 TiB.
constexpr uint64_t kMaxMemoryMiB = 1 << 20;

// Every key of the file: a misspelt one would leave its rule off without a
// word, so any other is refused.
constexpr std::string_view kKnownKeys[] = {
    kCertFileKey, kKeyFileKey, kClientCAFileKey, kBindNodeIdsKey, kAllowKey, kOwnAddressOnlyKey,
    kRateKey, kMaxMessageKey, kIpv6PrefixKey, kMaxConnectionsKey, kConnectionsPerAddressKey,
    kStreamsPerConnectionKey, kHandshakeKey, kIdleKey, kMemoryKey};

// For example "<path>: invalid 'limits.idleSeconds': expected a whole number of seconds, 0 (never)
// to 2592000".
std::string Invalid(const std::string& path, const char* key, const std::string& reason) {
  return path + ": invalid '" + key + "': " + reason;
}

// The value of `key` when it is there and not null.
std::optional<YAML::Node> Value(const YAML::Node& root, const char* key) {
  // The dotted name is looked up as one flat key: "tls.certFile" is not a certFile inside a tls
  // map. Because `root` is const, asking for an absent key adds nothing to it and gives a node
  // that tests false.
  YAML::Node node = root[key];
  if (!node || node.IsNull()) return std::nullopt;
  return node;
}

// An absent or null key reads as false, so a setting read through here has to be one whose default
// is off.
base::Result<bool> Bool(const YAML::Node& root, const std::string& path, const char* key) {
  std::optional<YAML::Node> node = Value(root, key);
  if (!node.has_value()) return false;
  bool value = false;
  // decode reports failure by its return value where as<bool>() would throw, so the message can
  // name the key. It also takes YAML's other spellings, such as yes/no and on/off.
  if (!node->IsScalar() || !YAML::convert<bool>::decode(*node, value)) {
    return base::Error::New(Invalid(path, key, "expected true or false"));
  }
  return value;
}

// A file name, made absolute under `root_dir`; empty when not set.
base::Result<std::string> File(const YAML::Node& root, const std::string& path,
                               const std::string& root_dir, const char* key) {
  // Only the name is worked out here; whether the file exists and is usable is left to CheckTls.
  std::optional<YAML::Node> node = Value(root, key);
  if (!node.has_value()) return std::string();
  if (!node->IsScalar()) return base::Error::New(Invalid(path, key, "expected a file name"));
  const std::string& name = node->Scalar();
  // An empty name must stay empty: with the root in front it would become "<root_dir>/", and
  // TlsSettings::on() would take TLS as configured. The empty test also has to come before
  // front(). With root_dir "/srv/node", "certs/a.pem" becomes "/srv/node/certs/a.pem", and
  // "/etc/a.pem" stays as it is.
  if (name.empty() || name.front() == '/') return name;
  return root_dir + "/" + name;
}

// One bad entry fails the whole list. Were it skipped, a list of one mistyped range would end up
// empty, and an empty list admits every address.
base::Result<std::vector<Cidr>> Allow(const YAML::Node& root, const std::string& path) {
  std::vector<Cidr> out;
  std::optional<YAML::Node> node = Value(root, kAllowKey);
  if (!node.has_value()) return out;
  if (!node->IsSequence()) {
    return base::Error::New(
        Invalid(path, kAllowKey, "expected a list of CIDRs such as [\"10.0.0.0/8\"]"));
  }
  for (const YAML::Node& entry : *node) {
    // A nested list or map has no text of its own, so an empty text stands in for it and takes the
    // same path through ParseCidr as a written entry.
    const std::string text = entry.IsScalar() ? entry.Scalar() : std::string();
    std::optional<Cidr> cidr = ParseCidr(text);
    if (!cidr.has_value()) {
      return base::Error::New(path + ": invalid '" + kAllowKey + "' entry '" + text +
                              "': expected an IPv4 or IPv6 CIDR such as 10.0.0.0/8 or "
                              "2001:db8::/32");
    }
    out.push_back(*cidr);
  }
  return out;
}

base::Result<uint64_t> Rate(const YAML::Node& root, const std::string& path) {
  std::optional<YAML::Node> node = Value(root, kRateKey);
  if (!node.has_value()) return uint64_t{0};
  const std::string text = node->IsScalar() ? node->Scalar() : std::string();
  // stoull by itself would skip leading blanks, accept a sign (turning "-1" into a huge number)
  // and ignore trailing text, so only digits get through. Ten of them make at most 9999999999,
  // which fits in 64 bits, so stoull cannot throw for range; the comparison with kMaxRate then
  // refuses it.
  const bool digits = !text.empty() && text.size() <= 10 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  // stoull throws on text without digits, so `digits` must be tested first.
  if (!digits || std::stoull(text) > kMaxRate) {
    return base::Error::New(Invalid(
        path, kRateKey,
        "expected a whole number of calls a second, 0 (no limit) to " + std::to_string(kMaxRate)));
  }
  return std::stoull(text);
}

// A whole number in [min, max] under `key`, or `fallback` when it is not
// there. In the error, `unit` follows "a whole number" (" of MiB") and
// `min_note` the least value, when that one means something of its own.
base::Result<uint64_t> Whole(const YAML::Node& root, const std::string& path, const char* key,
                             uint64_t min, uint64_t max, uint64_t fallback, const char* unit,
                             const char* min_note = "") {
  std::optional<YAML::Node> node = Value(root, key);
  // The fallback is returned without a range check; the caller's default has to lie within [min,
  // max] itself.
  if (!node.has_value()) return fallback;
  const std::string text = node->IsScalar() ? node->Scalar() : std::string();
  uint64_t value = 0;
  // The digit test refuses "-1", "+5", "1.5", "1e3" and "0x10". SimpleAtoi returns false on a
  // number too large for 64 bits, so no cap on the length is needed as in Rate. Leading zeros are
  // read as decimal: "010" is 10.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      !absl::SimpleAtoi(text, &value) || value < min || value > max) {
    return base::Error::New(Invalid(path, key,
                                    std::string("expected a whole number") + unit + ", " +
                                        std::to_string(min) + min_note + " to " +
                                        std::to_string(max)));
  }
  return value;
}

// Each field of the default-built `out` serves as the fallback for its own key before it is
// overwritten, so the defaults are kept in one place, the initializers of Limits.
base::Result<Limits> ParseLimits(const YAML::Node& root, const std::string& path) {
  Limits out;
  // At the upper bound max_message_bytes() gives 2047 << 20 = 2146435072, still below the largest
  // int, 2147483647; 2048 MiB would be one byte past it.
  base::Result<uint64_t> message =
      Whole(root, path, kMaxMessageKey, 1, kMaxMessageMiB, out.max_message_mib, " of MiB");
  if (!message.ok()) return message.error();
  out.max_message_mib = *message;
  base::Result<uint64_t> prefix =
      Whole(root, path, kIpv6PrefixKey, 1, 128, out.ipv6_prefix_length, " of bits");
  if (!prefix.ok()) return prefix.error();
  // The range 1 to 128 makes the narrowing to int exact.
  out.ipv6_prefix_length = static_cast<int>(*prefix);
  base::Result<uint64_t> connections = Whole(root, path, kMaxConnectionsKey, 1, kMaxConnections,
                                             out.max_connections, " of connections");
  if (!connections.ok()) return connections.error();
  out.max_connections = *connections;
  // Checked against the same fixed ceiling as limits.maxConnections, not against the value chosen
  // for that key.
  base::Result<uint64_t> per_address =
      Whole(root, path, kConnectionsPerAddressKey, 1, kMaxConnections, out.connections_per_address,
            " of connections");
  if (!per_address.ok()) return per_address.error();
  out.connections_per_address = *per_address;
  base::Result<uint64_t> streams = Whole(root, path, kStreamsPerConnectionKey, 1, kMaxStreams,
                                         out.streams_per_connection, " of calls");
  if (!streams.ok()) return streams.error();
  out.streams_per_connection = static_cast<uint32_t>(*streams);
  // The file counts whole seconds while Limits holds a Duration, so the default goes to seconds
  // and back: 5 s becomes 5 and then 5 s again. ToInt64Seconds drops fractions, so a default of
  // 2.5 s would turn into 2 s.
  base::Result<uint64_t> handshake =
      Whole(root, path, kHandshakeKey, 1, kMaxHandshakeSeconds,
            static_cast<uint64_t>(absl::ToInt64Seconds(out.handshake)), " of seconds");
  if (!handshake.ok()) return handshake.error();
  out.handshake = absl::Seconds(static_cast<int64_t>(*handshake));
  // Zero is inside the range here, unlike for the other limits, because it means that idle
  // connections are not closed; the note puts that into the error message.
  base::Result<uint64_t> idle =
      Whole(root, path, kIdleKey, 0, kMaxIdleSeconds,
            static_cast<uint64_t>(absl::ToInt64Seconds(out.idle)), " of seconds", " (never)");
  if (!idle.ok()) return idle.error();
  out.idle = absl::Seconds(static_cast<int64_t>(*idle));
  base::Result<uint64_t> memory =
      Whole(root, path, kMemoryKey, kMinMemoryMiB, kMaxMemoryMiB, out.memory_mib, " of MiB");
  if (!memory.ok()) return memory.error();
  out.memory_mib = *memory;
  return out;
}

// What is wrong with the TLS files, each failure under the key that names
// the file.
base::Error CheckTls(const TlsSettings& tls, const std::string& path) {
  // Puts the file and key in front of a reason from tls_files, which knows the PEM file but not
  // the setting that named it.
  auto under = [&](const char* key, const base::Error& err) {
    return base::Error::New(path + ": '" + key + "': " + err.message());
  };
  // True when exactly one of the two is empty; with only the certificate set, the message says
  // tls.certFile is set but tls.keyFile is not.
  if (tls.cert_file.empty() != tls.key_file.empty()) {
    const char* set = tls.cert_file.empty() ? kKeyFileKey : kCertFileKey;
    const char* missing = tls.cert_file.empty() ? kCertFileKey : kKeyFileKey;
    return base::Error::New(path + ": '" + set + "' is set but '" + missing + "' is not");
  }
  // on() looks at the certificate alone. It stands for the whole pair only because the check above
  // has already refused one without the other.
  if (!tls.client_ca_file.empty() && !tls.on()) {
    return base::Error::New(path + ": '" + kClientCAFileKey + "' needs '" + kCertFileKey +
                            "' and '" + kKeyFileKey + "' (client certificates need TLS)");
  }
  // Without TLS no file is opened, and the default-built Error counts as ok.
  if (!tls.on()) return {};
  if (base::Error err = CheckCertificates(tls.cert_file); !err.ok()) {
    return under(kCertFileKey, err);
  }
  if (base::Error err = CheckPrivateKey(tls.key_file); !err.ok()) return under(kKeyFileKey, err);
  // Comes after both single checks, so that an unusable file is reported for what it is and not as
  // a mismatch. A true mismatch is put under the key file's setting.
  if (base::Error err = CheckKeyMatches(tls.cert_file, tls.key_file); !err.ok()) {
    return under(kKeyFileKey, err);
  }
  if (tls.client_certificates()) {
    if (base::Error err = CheckCertificates(tls.client_ca_file); !err.ok()) {
      return under(kClientCAFileKey, err);
    }
  }
  return {};
}

// The order of the reads decides which error is reported when several settings are wrong. Each
// Result must be tested with ok() before it is dereferenced.
base::Result<Settings> Parse(const YAML::Node& root, const std::string& path,
                             const std::string& root_dir) {
  Settings settings;
  base::Result<std::string> cert = File(root, path, root_dir, kCertFileKey);
  if (!cert.ok()) return cert.error();
  base::Result<std::string> key = File(root, path, root_dir, kKeyFileKey);
  if (!key.ok()) return key.error();
  base::Result<std::string> ca = File(root, path, root_dir, kClientCAFileKey);
  if (!ca.ok()) return ca.error();
  // Designated initializers must follow the order in which TlsSettings declares its members.
  settings.tls = {.cert_file = *cert, .key_file = *key, .client_ca_file = *ca};
  base::Result<bool> bind = Bool(root, path, kBindNodeIdsKey);
  if (!bind.ok()) return bind.error();
  settings.bind_node_ids = *bind;
  base::Result<std::vector<Cidr>> allow = Allow(root, path);
  if (!allow.ok()) return allow.error();
  settings.allow = std::move(*allow);
  base::Result<bool> own = Bool(root, path, kOwnAddressOnlyKey);
  if (!own.ok()) return own.error();
  settings.own_address_only = *own;
  base::Result<uint64_t> rate = Rate(root, path);
  if (!rate.ok()) return rate.error();
  settings.calls_per_second_per_address = *rate;
  base::Result<Limits> limits = ParseLimits(root, path);
  if (!limits.ok()) return limits.error();
  settings.limits = *limits;

  // The PEM files are touched only now, so a mistyped value anywhere in the settings is reported
  // before any problem on disk.
  if (base::Error err = CheckTls(settings.tls, path); !err.ok()) return err;
  // CheckTls has passed, so a client CA here also implies a server certificate and key.
  if (settings.bind_node_ids && !settings.tls.client_certificates()) {
    return base::Error::New(path + ": '" + kBindNodeIdsKey + "' needs '" + kClientCAFileKey +
                            "' (the node ids come from client certificates)");
  }
  return settings;
}

}  // namespace

std::string DefaultText() {
  // Supplies the numbers printed below. The "", false, [] and 0 of the other keys are written out
  // by hand and must be kept in step with the initializers in TlsSettings and Settings.
  const Limits d;
  // The first piece has to be a std::string: the keys are plain char pointers, and + does not join
  // two of those. The text must also pass Parse unchanged, since it is parsed right after it is
  // first written.
  return std::string(
             "# Who may use the index port. Everything is off by default: the port then\n"
             "# speaks plaintext to every address, with no rule applied to any call.\n"
             "# Relative file names are taken under the node's root directory. A setting\n"
             "# that cannot be honoured stops the node's start.\n"
             "#\n"
             "# PEM server certificate chain and its private key; both set: the index\n"
             "# port speaks TLS only (health and reflection too).\n") +
         kCertFileKey + ": \"\"\n" + kKeyFileKey + ": \"\"\n" +
         "# PEM CA bundle; set: every caller presents a client certificate it signed.\n" +
         kClientCAFileKey + ": \"\"\n" +
         "# With client certificates: a call names only node ids its certificate names\n"
         "# (URI SANs tarsk://node/<id>; one with tarsk://admin may name any id).\n" +
         kBindNodeIdsKey + ": false\n" +
         "# Addresses that may call, as IPv4 or IPv6 CIDRs, e.g. [\"10.0.0.0/8\",\n"
         "# \"2001:db8::/32\"]; empty: every address.\n" +
         kAllowKey + ": []\n" + "# registerNode registers only the caller's own address.\n" +
         kOwnAddressOnlyKey + ": false\n" +
         "# Calls a second from one address (bursts of one second's worth); 0: no limit.\n" +
         kRateKey + ": 0\n" +
         "#\n"
         "# What the port may spend on its callers, before any rule is asked.\n"
         "# MiB of the largest request (after decompression) and of the largest response.\n" +
         kMaxMessageKey + ": " + std::to_string(d.max_message_mib) + "\n" +
         "# IPv6 callers count as one address per prefix of this length (a host is\n"
         "# usually given a whole /64), in every per-address table.\n" +
         kIpv6PrefixKey + ": " + std::to_string(d.ipv6_prefix_length) + "\n" +
         "# Open connections on the port; at the bound a new one closes the one idle\n"
         "# longest. Lowered at start to what the open-files limit allows.\n" +
         kMaxConnectionsKey + ": " + std::to_string(d.max_connections) + "\n" +
         "# Open connections from one address; beyond it a new one is closed at once.\n" +
         kConnectionsPerAddressKey + ": " + std::to_string(d.connections_per_address) + "\n" +
         "# Calls under way at once on one connection.\n" + kStreamsPerConnectionKey + ": " +
         std::to_string(d.streams_per_connection) + "\n" +
         "# Seconds a new connection has to finish its TLS handshake and send its\n"
         "# HTTP/2 preface.\n" +
         kHandshakeKey + ": " + std::to_string(absl::ToInt64Seconds(d.handshake)) + "\n" +
         "# Seconds without a call after which a connection is closed (clients\n"
         "# reconnect on their own); 0: never.\n" +
         kIdleKey + ": " + std::to_string(absl::ToInt64Seconds(d.idle)) + "\n" +
         "# MiB of memory the server's connections and calls may hold.\n" + kMemoryKey + ": " +
         std::to_string(d.memory_mib) + "\n";
}

base::Result<Settings> LoadSettings(const std::string& configs_dir, const std::string& root_dir) {
  const std::string path = configs_dir + "/" + kSettingsFile;
  // On a first start the defaults just written go through the same parsing as a file edited by
  // hand. The file holds names of key files and no key material, so its mode lets others read it.
  base::Result<std::string> in = base::files::ReadOrCreateFile(path, DefaultText(), 0644);
  if (!in.ok()) return in.error();
  // Keys are checked here, before Parse, which looks up only the names it knows and would pass
  // over any other.
  base::Result<YAML::Node> root = settingsfile::Load(path, *in, kKnownKeys);
  if (!root.ok()) return root.error();
  // yaml-cpp reports some errors by throwing, for instance when a key is looked up in a scalar.
  // They become an Error here, so callers have one way to learn of a bad file.
  try {
    return Parse(*root, path, root_dir);
  } catch (const YAML::Exception& e) {
    return base::Error::New(path + ": " + e.what());
  }
}

}  // namespace tarsk::guard
