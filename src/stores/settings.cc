/*
 * Reads the node's store.yaml into a StoreSettings, creating the file from the built-in defaults
 * when there is none. LoadSettings parses the text, hands the backend and redis.* keys to
 * LoadBackend, then reads the local.* and queue.* keys itself. A key that is absent or null leaves
 * the default already in the struct, and the first bad value ends the load, so a caller gets
 * complete settings or an error. Failures in the backend part carry BackendSettingsError as their
 * cause, which lets a caller tell them from the rest.
 */
#include "stores/settings.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "iputils/iputils.h"
#include "settingsfile/settings_file.h"

namespace tarsk::stores {

namespace {

constexpr const char* kBackendKey = "backend";
constexpr const char* kAddrsKey = "redis.addrs";
constexpr const char* kPrefixKey = "redis.prefix";
constexpr const char* kTimeoutKey = "redis.timeout";
constexpr const char* kPasswordFileKey = "redis.passwordFile";
constexpr const char* kUserKey = "redis.user";
constexpr const char* kDropKey = "local.dropExpiredInCompaction";
constexpr const char* kPeriodKey = "local.periodicCompactionSeconds";
constexpr const char* kCacheKey = "local.holderCacheMiB";
constexpr const char* kRedisCacheKey = "redis.holderCacheMiB";
constexpr const char* kBlockCacheKey = "local.blockCacheMiB";
constexpr const char* kCompressionKey = "local.compression";
constexpr const char* kMmapKey = "local.mmapReads";
constexpr const char* kQueueMiBKey = "queue.maxMiB";
constexpr const char* kDrainKey = "queue.drainSeconds";
// The keys settingsfile::Load accepts: a new setting must be added here as well as read below, or
// a file that uses it is refused. The dots are part of flat key names; a nested "redis:" mapping
// is not looked into.
constexpr std::string_view kKnownKeys[] = {
    kBackendKey, kAddrsKey, kPrefixKey,     kTimeoutKey,  kPasswordFileKey, kUserKey,
    kDropKey,    kPeriodKey, kRedisCacheKey, kCacheKey,    kQueueMiBKey,     kDrainKey,
    kBlockCacheKey, kCompressionKey, kMmapKey};
// Also keeps the shift to bytes far from overflow: 1048576 MiB is 2^40 bytes.
constexpr uint64_t kMaxQueueMiB = 1 << 20;
// The stop command waits a minute for the node to end: the drain and the
// stores' closing must fit in it.
constexpr uint64_t kMaxDrainSeconds = 30;
constexpr uint64_t kMaxCacheMiB = 1 << 20;

// A whole number of at most `max_digits` digits, or nothing.
std::optional<uint64_t> WholeNumber(const YAML::Node& node, size_t max_digits) {
  // A list or mapping becomes empty text, which the next check refuses. The conditional yields a
  // temporary string, and binding it to the const reference keeps it alive to the end of the
  // function.
  const std::string& text = node.IsScalar() ? node.Scalar() : std::string();
  // The length is checked before the conversion because std::stoull throws on overflow; the
  // callers allow at most 12 digits, while 64 bits hold any number of 19. Leading zeros count
  // towards the limit.
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  // Digits alone pass, since std::stoull by itself would take leading blanks or a minus sign and
  // ignore trailing text such as the "MB" in "64MB".
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::stoull(text);
}

// Seven digits are just enough to write the maximum, 1048576; the comparison then refuses 1048577
// to 9999999. Zero passes and means no cache.
std::optional<uint64_t> CacheMiB(const YAML::Node& node) {
  const std::optional<uint64_t> mib = WholeNumber(node, 7);
  if (!mib.has_value() || *mib > kMaxCacheMiB) return std::nullopt;
  return mib;
}

std::string CacheMiBError(const char* key) {
  return std::string("invalid '") + key + "': expected a whole number of MiB, at most " +
         std::to_string(kMaxCacheMiB);
}

// The reverse of how LoadSettings reads the key: no value is written as "auto", 0 as "0" and
// 67108864 bytes as "64".
std::string BlockCacheText(const std::optional<uint64_t>& bytes) {
  return bytes.has_value() ? std::to_string(*bytes >> 20) : std::string(kAutoBlockCache);
}

// The values come from a default StoreSettings, so a freshly written file says what an absent key
// would mean. The local holder cache is printed from its constant because the struct holds only a
// shard's rounded share: 64 MiB over 20 shards is 3355443 bytes each, and multiplying back would
// give 63 whole MiB. The timeout goes through int to print "1" rather than "1.000000", so a
// fractional default would lose its fraction here.
std::string DefaultText() {
  const StoreSettings d;
  return std::string(
             "# Where the key store keeps its entries: \"local\" (this node's disk) or\n"
             "# \"redis-cluster\" (a Redis Cluster several index nodes share).\n") +
         kBackendKey + ": " + d.backend + "\n" +
         "# With redis-cluster: seed nodes as [\"host:port\", ...], a prefix for every\n"
         "# key, the connect and command timeout in seconds, the access-control user\n"
         "# to log in as (empty: the default user) and a file holding its password\n"
         "# (empty: none).\n" +
         kAddrsKey + ": []\n" + kPrefixKey + ": " + d.redis.prefix + "\n" + kTimeoutKey + ": " +
         std::to_string(static_cast<int>(d.redis.timeout_seconds)) + "\n" + kUserKey +
         ": \"\"\n" + kPasswordFileKey + ": \"\"\n" +
         "# MiB of memory for the holders of hashes this node read recently (0: none);\n"
         "# the cluster reports every change to them.\n" +
         kRedisCacheKey + ": " + std::to_string(d.redis.holder_cache_mib) + "\n" +
         "# Expired holders are dropped while the store compacts its files.\n" +
         kDropKey + ": " + (d.shards.drop_expired_in_compaction ? "true" : "false") + "\n" +
         "# Files untouched this many seconds are compacted anyway (0: never on that account).\n" +
         kPeriodKey + ": " + std::to_string(d.shards.periodic_compaction_seconds) + "\n" +
         "# MiB of memory for the holders of recently read hashes (0: none).\n" + kCacheKey +
         ": " + std::to_string(kDefaultHolderCacheMiB) + "\n" +
         "# The engine's block cache, shared by the shards: MiB, 0 for none (blocks are\n"
         "# read through the system's page cache, which holds them as file-backed, not\n"
         "# the node's own, memory), or auto (a quarter of the memory ceiling, at most\n"
         "# 1 GiB).\n" +
         kBlockCacheKey + ": " + BlockCacheText(d.shards.block_cache_bytes) + "\n" +
         "# How new files keep their blocks: none, snappy, lz4 or zstd. Files written\n"
         "# before a change are read as they are and rewritten as compaction reaches them.\n" +
         kCompressionKey + ": " + CompressionName(d.shards.compression) + "\n" +
         "# Read files through a memory map instead of copying each block.\n" + kMmapKey +
         ": " + (d.shards.mmap_reads ? "true" : "false") + "\n" +
         "# MiB of memory the queued writes and deletes may take; beyond it they are\n"
         "# dropped, as when the queue is full.\n" +
         kQueueMiBKey + ": " + std::to_string(d.queue.max_bytes >> 20) + "\n" +
         "# Seconds a stop waits for the queued writes and deletes to reach the store.\n" +
         kDrainKey + ": " + std::to_string(absl::ToInt64Seconds(d.queue.drain_bound)) + "\n";
}

// The message names the file and the problem; the cause is what makes Is(BackendSettingsError())
// true for the caller.
base::Error BackendError(const std::string& path, const std::string& what) {
  return base::Error::WithCause(path + ": " + what, BackendSettingsError());
}

// The backend and its redis.* keys; the rest of the file is read apart.
base::Error LoadBackend(const YAML::Node& root, const std::string& path, StoreSettings& out) {
  // Indexing a const node does not insert a missing key but gives a node that tests false. A key
  // written with no value is null and is treated the same way, here and for the keys below.
  if (YAML::Node backend = root[kBackendKey]; backend && !backend.IsNull()) {
    const std::string value = backend.IsScalar() ? backend.Scalar() : std::string();
    // The match is exact, case included; a list or mapping has become empty text and fails too.
    if (value != kLocalBackend && value != kRedisClusterBackend) {
      return BackendError(path, std::string("invalid '") + kBackendKey + "': expected \"" +
                                    kLocalBackend + "\" or \"" + kRedisClusterBackend + "\"");
    }
    out.backend = value;
  }
  if (YAML::Node addrs = root[kAddrsKey]; addrs && !addrs.IsNull()) {
    if (!addrs.IsSequence()) {
      return BackendError(path, std::string("invalid '") + kAddrsKey +
                                    "': expected a list of \"host:port\"");
    }
    for (const YAML::Node& addr : addrs) {
      const std::string value = addr.IsScalar() ? addr.Scalar() : std::string();
      // The split only checks the form; the address is kept as written. An empty list passes this
      // loop and is judged at the end, once the backend is known.
      if (!iputils::SplitHostPort(value).has_value()) {
        return BackendError(path, std::string("invalid '") + kAddrsKey + "' entry '" + value +
                                      "': expected \"host:port\"");
      }
      out.redis.addrs.push_back(value);
    }
  }
  if (YAML::Node prefix = root[kPrefixKey]; prefix && !prefix.IsNull()) {
    const std::string value = prefix.IsScalar() ? prefix.Scalar() : std::string();
    if (value.empty() || value.find_first_of("{}") != std::string::npos) {
      return BackendError(path, std::string("invalid '") + kPrefixKey +
                                    "': expected a non-empty text without '{' or '}'");
    }
    out.redis.prefix = value;
  }
  if (YAML::Node timeout = root[kTimeoutKey]; timeout && !timeout.IsNull()) {
    double value = 0;
    // Written as !(value > 0) so that NaN, which YAML can spell, is refused: it would slip past
    // value <= 0. Fractions such as 0.5 are accepted, and infinity fails the upper limit.
    if (!timeout.IsScalar() || !YAML::convert<double>::decode(timeout, value) || !(value > 0) ||
        value > 3600) {
      return BackendError(path, std::string("invalid '") + kTimeoutKey +
                                    "': expected seconds, more than 0 and at most 3600");
    }
    out.redis.timeout_seconds = value;
  }
  if (YAML::Node user = root[kUserKey]; user && !user.IsNull()) {
    const std::string value = user.IsScalar() ? user.Scalar() : std::string();
    // Empty text is valid here, so a list or mapping needs its own test or it would pass as the
    // default user. The lambda takes unsigned char because, where char is signed, the bytes of a
    // non-ASCII name would be negative and count as blanks.
    if (!user.IsScalar() ||
        std::any_of(value.begin(), value.end(),
                    [](unsigned char ch) { return ch <= ' ' || ch == 0x7f; })) {
      return BackendError(path, std::string("invalid '") + kUserKey +
                                    "': expected a user name without blanks");
    }
    out.redis.user = value;
  }
  // Only the path is recorded; the file is not opened here, so a missing one does not fail the
  // load.
  if (YAML::Node file = root[kPasswordFileKey]; file && !file.IsNull()) {
    if (!file.IsScalar()) {
      return BackendError(path, std::string("invalid '") + kPasswordFileKey + "': expected a path");
    }
    out.redis.password_file = file.Scalar();
  }
  // Kept in MiB as written, unlike the local holder cache, which is stored as bytes per shard.
  if (YAML::Node cache = root[kRedisCacheKey]; cache && !cache.IsNull()) {
    const std::optional<uint64_t> mib = CacheMiB(cache);
    if (!mib.has_value()) return BackendError(path, CacheMiBError(kRedisCacheKey));
    out.redis.holder_cache_mib = *mib;
  }
  // Checked last, when both keys have been read. With the local backend an empty list is fine,
  // though the redis.* values that are present must still be well formed.
  if (out.backend == kRedisClusterBackend && out.redis.addrs.empty()) {
    return BackendError(path, std::string("'") + kAddrsKey + "' names no node for backend \"" +
                                  kRedisClusterBackend + "\"");
  }
  return {};
}

}  // namespace

std::optional<kvstore::Compression> CompressionNamed(std::string_view name) {
  for (const auto& [text, value] : kCompressionNames) {
    if (name == text) return value;
  }
  return std::nullopt;
}

// Made on first use and never destroyed, so the reference stays valid even while other static
// objects are torn down at exit.
const base::Error& BackendSettingsError() {
  static const base::Error* const kError =
      new base::Error(base::Error::New("invalid key store backend settings"));
  return *kError;
}

base::Result<std::string> ReadPasswordFile(const std::string& path) {
  base::Result<std::string> password = base::files::ReadFile(path);
  if (!password.ok()) return base::Error::New("cannot read the password file " + path);
  // Takes off a run of trailing line breaks, CRLF included; blanks and inner line breaks stay part
  // of the password.
  while (!password->empty() && (password->back() == '\n' || password->back() == '\r')) {
    password->pop_back();
  }
  return password;
}

base::Result<StoreSettings> LoadSettings(const std::string& configs_dir) {
  const std::string path = configs_dir + "/" + kSettingsFile;
  StoreSettings settings;
  // The file holds the path of a password file, not the password, and is created readable by all
  // users.
  base::Result<std::string> in = base::files::ReadOrCreateFile(path, DefaultText(), 0644);
  if (!in.ok()) return in.error();
  base::Result<YAML::Node> loaded = settingsfile::Load(path, *in, kKnownKeys);
  if (!loaded.ok()) {
    // A key given twice or unknown ends the start whichever key it is.
    if (loaded.error().Is(settingsfile::KeyError())) return loaded.error();
    // The backend may be in what could not be read.
    return base::Error::WithCause(loaded.error().message(), BackendSettingsError());
  }
  try {
    const YAML::Node& root = *loaded;
    // The backend goes first, so when a local.* or queue.* value is wrong too, the error reported
    // is the one that concerns where the data lives.
    if (base::Error err = LoadBackend(root, path, settings); !err.ok()) return err;
    if (YAML::Node drop = root[kDropKey]; drop && !drop.IsNull()) {
      bool value = false;
      // yaml-cpp also decodes yes/no and on/off as booleans, so those spellings work besides true
      // and false.
      if (!drop.IsScalar() || !YAML::convert<bool>::decode(drop, value)) {
        return base::Error::New(path + ": invalid '" + kDropKey + "': expected true or false");
      }
      settings.shards.drop_expired_in_compaction = value;
    }
    if (YAML::Node period = root[kPeriodKey]; period && !period.IsNull()) {
      // Twelve digits bound the value below 10^12 seconds; 0 is allowed and turns this kind of
      // compaction off.
      const std::optional<uint64_t> seconds = WholeNumber(period, 12);
      if (!seconds.has_value()) {
        return base::Error::New(path + ": invalid '" + kPeriodKey +
                                "': expected a whole number of seconds");
      }
      settings.shards.periodic_compaction_seconds = *seconds;
    }
    if (YAML::Node cache = root[kCacheKey]; cache && !cache.IsNull()) {
      const std::optional<uint64_t> mib = CacheMiB(cache);
      if (!mib.has_value()) return base::Error::New(path + ": " + CacheMiBError(kCacheKey));
      // The file gives the total for all shards, the option one shard's part: 100 MiB becomes
      // 5242880 bytes each.
      settings.shards.holder_cache_bytes = HolderCacheBytesPerShard(*mib);
    }
    if (YAML::Node cache = root[kBlockCacheKey]; cache && !cache.IsNull()) {
      const std::string text = cache.IsScalar() ? cache.Scalar() : std::string();
      // The default is 0, no block cache, so "auto" has to clear the value; an empty optional and
      // 0 mean different things.
      if (text == kAutoBlockCache) {
        settings.shards.block_cache_bytes.reset();
      } else {
        const std::optional<uint64_t> mib = CacheMiB(cache);
        if (!mib.has_value()) {
          return base::Error::New(path + ": invalid '" + kBlockCacheKey +
                                  "': expected \"auto\" or a whole number of MiB (0: none), at "
                                  "most " + std::to_string(kMaxCacheMiB));
        }
        // Not divided by the shard count, as the holder cache is, because the shards share one
        // block cache.
        settings.shards.block_cache_bytes = *mib << 20;
      }
    }
    if (YAML::Node compression = root[kCompressionKey]; compression && !compression.IsNull()) {
      const std::string text = compression.IsScalar() ? compression.Scalar() : std::string();
      const std::optional<kvstore::Compression> value = CompressionNamed(text);
      if (!value.has_value()) {
        return base::Error::New(path + ": invalid '" + kCompressionKey +
                                "': expected one of none, snappy, lz4, zstd");
      }
      settings.shards.compression = *value;
    }
    if (YAML::Node mmap = root[kMmapKey]; mmap && !mmap.IsNull()) {
      bool value = false;
      if (!mmap.IsScalar() || !YAML::convert<bool>::decode(mmap, value)) {
        return base::Error::New(path + ": invalid '" + kMmapKey + "': expected true or false");
      }
      settings.shards.mmap_reads = value;
    }
    if (YAML::Node queue = root[kQueueMiBKey]; queue && !queue.IsNull()) {
      const std::optional<uint64_t> mib = WholeNumber(queue, 7);
      // Zero is refused here, unlike for the caches: a queue with no memory could hold no
      // operation.
      if (!mib.has_value() || *mib == 0 || *mib > kMaxQueueMiB) {
        return base::Error::New(path + ": invalid '" + kQueueMiBKey +
                                "': expected a whole number of MiB, 1 to " +
                                std::to_string(kMaxQueueMiB));
      }
      settings.queue.max_bytes = static_cast<size_t>(*mib << 20);
    }
    if (YAML::Node drain = root[kDrainKey]; drain && !drain.IsNull()) {
      const std::optional<uint64_t> seconds = WholeNumber(drain, 4);
      // Zero is accepted and leaves the drain no time to wait; 30 passes and 31 is refused.
      if (!seconds.has_value() || *seconds > kMaxDrainSeconds) {
        return base::Error::New(path + ": invalid '" + kDrainKey +
                                "': expected a whole number of seconds, at most " +
                                std::to_string(kMaxDrainSeconds));
      }
      settings.queue.drain_bound = absl::Seconds(static_cast<int64_t>(*seconds));
    }
  } catch (const YAML::Exception& e) {
    // A yaml-cpp exception does not say which setting it concerns, so it is reported as a backend
    // error, the stricter of the two kinds.
    return BackendError(path, e.what());
  }
  return settings;
}

}  // namespace tarsk::stores
