// configs/store.yaml under the node's root: how the key store keeps its data.
#ifndef TARSK_STORES_SETTINGS_H_
#define TARSK_STORES_SETTINGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kvstore/store.h"
#include "stores/key_store.h"
#include "stores/key_store_manager.h"

namespace tarsk::stores {

inline constexpr const char* kLocalBackend = "local";
inline constexpr const char* kRedisClusterBackend = "redis-cluster";

inline constexpr uint64_t kDefaultHolderCacheMiB = 64;

// "local.blockCacheMiB: auto": the block cache the memory ceiling allows.
inline constexpr const char* kAutoBlockCache = "auto";
inline constexpr std::pair<const char*, kvstore::Compression> kCompressionNames[] = {
    {"snappy", kvstore::Compression::kSnappy},
    {"none", kvstore::Compression::kNone},
    {"lz4", kvstore::Compression::kLZ4},
    {"zstd", kvstore::Compression::kZstd}};
constexpr const char* CompressionName(kvstore::Compression compression) {
  for (const auto& [name, value] : kCompressionNames) {
    if (value == compression) return name;
  }
  return "snappy";
}

// Where a shared Redis Cluster is and how to reach it.
struct RedisSettings {
  std::vector<std::string> addrs;  // "redis.addrs": seed nodes, "host:port"
  // "redis.prefix": in front of every key, so several index clusters can
  // share one Redis Cluster. Never holds '{' or '}' (they would pick the
  // key's slot).
  std::string prefix = "tarsk";
  double timeout_seconds = 1;      // "redis.timeout": connect and per command
  // "redis.user": the access-control user the node logs in as; empty: the
  // server's default user.
  std::string user;
  std::string password_file;       // "redis.passwordFile"; empty: no password
  // "redis.holderCacheMiB": memory for the holders of hashes this node read
  // recently, kept for its own reads; 0 turns the cache off.
  uint64_t holder_cache_mib = kDefaultHolderCacheMiB;
};

// Each shard's share of `mib` MiB of holder cache.
constexpr size_t HolderCacheBytesPerShard(uint64_t mib) {
  return static_cast<size_t>(mib << 20) / kShards;
}

// The operation queue between the index service and the store.
struct QueueSettings {
  // "queue.maxMiB": memory the waiting operations may take; beyond it (or
  // beyond the queue's count) writes and deletes are dropped.
  size_t max_bytes = kQueueCapacityBytes;
  // "queue.drainSeconds": how long a stop waits for the queue to be applied
  // before the stores close.
  absl::Duration drain_bound = kDefaultDrainBound;
};

struct StoreSettings {
  // "backend": kLocalBackend (the node's own disk) or kRedisClusterBackend.
  std::string backend = kLocalBackend;
  RedisSettings redis;
  QueueSettings queue;
  // "local.dropExpiredInCompaction" and "local.periodicCompactionSeconds".
  // A file left alone for an hour is compacted anyway, so expired holders in
  // cold files go too: that keeps them to a small share of the disk while
  // rewriting each file at most once an hour, about 1.4 MB/s of background
  // writes for 100 million entries.
  // "local.holderCacheMiB" sets shards.holder_cache_bytes: memory for the
  // holder records of recently read hashes, across all shards, each shard
  // taking its share. 64 MiB holds about half a million hashes; 0 turns the
  // cache off.
  // "local.blockCacheMiB", "local.compression", "local.mmapReads" set
  // shards.block_cache_bytes, .compression and .mmap_reads.
  // No block cache by default: over a large store a uniform read misses it
  // most of the time, and a miss costs more than a hit saves; the holder
  // cache keeps what is read again, small stores whole.
  KeyStoreOptions shards{.drop_expired_in_compaction = true,
                         .periodic_compaction_seconds = 3600,
                         .holder_cache_bytes = HolderCacheBytesPerShard(kDefaultHolderCacheMiB),
                         .block_cache_bytes = 0};
};

inline constexpr const char* kSettingsFile = "store.yaml";

// Reads <configs_dir>/store.yaml, writing it with the defaults when it is
// missing. Errors name the file and what is wrong; an error in the choice of
// backend or in its redis.* keys, or a file that cannot be read as a mapping,
// also Is(BackendSettingsError()): a node must not fall back to its own disk
// when it was meant to share a store. A key given twice or unknown
// Is(settingsfile::KeyError()) instead.
base::Result<StoreSettings> LoadSettings(const std::string& configs_dir);

// The compression a store.yaml value names; nothing for another text.
std::optional<kvstore::Compression> CompressionNamed(std::string_view name);
const base::Error& BackendSettingsError();

// The password in `path` without a final line break; the error names the
// file, never its content.
base::Result<std::string> ReadPasswordFile(const std::string& path);

}  // namespace tarsk::stores

#endif  // TARSK_STORES_SETTINGS_H_
