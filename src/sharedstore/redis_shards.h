// Key store shards kept in a Redis Cluster that several index nodes share.
//
// Layout: the holders of one hash are one sorted set, "<prefix>:{<hash>}"
// (the hash is the key's hash tag, so the set lives in one slot), member the
// edge node id in decimal, score its expiry in Unix seconds. A write adds or
// updates the member, drops members already expired and sets the key to
// expire one second after its last holder, in one script run (atomic on the
// key); a delete removes the member; a read takes the members with their
// expiries, and the read rule answers from those whose expiry is after now.
// Redis expires keys itself, so the sweep has nothing to do.
//
// All 20 shards share one cluster client; the manager's queue, order rule
// and bound stay as they are. Commands of one batch are pipelined per Redis
// master. Reads see exactly the hash's own holders, as on disk. With a
// ReadCache, a hash read again is answered from memory (see ReadCache).
//
// The node's clock decides what has expired, as on disk; Redis drops a whole
// set by its own clock once the last holder's expiry has passed.
//
// Thread-safety: as stores::Shard.
#ifndef TARSK_SHAREDSTORE_REDIS_SHARDS_H_
#define TARSK_SHAREDSTORE_REDIS_SHARDS_H_

#include <memory>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "base/error.h"
#include "nodestatus/manager.h"
#include "stores/holder_cache.h"
#include "stores/shard.h"
#include "stores/settings.h"

namespace tarsk::rediscluster {
class Client;
struct Options;
}
namespace tarsk::metrics {
class Registry;
}

namespace tarsk::sharedstore {

// The holders of recently read hashes, kept by each index node for its own
// reads. Never stale: the masters report every change to a hash read through
// a tracking connection (rediscluster::Options::invalidated), the node drops
// the hashes it writes itself, and a fill is refused when any change to its
// stripe (or a loss of tracking) came between the read and the fill. What a
// master may not report is forgotten: everything of a slot whose owner
// changes or that migrates (stripes are picked by slot, and the stripe
// goes), and a hash nobody holds is never kept, since the write that adds
// its first holder may reach another master than the one that tracked it.
//
// Thread-safety: every method may be called from any thread at once.
class ReadCache {
 public:
  ReadCache(std::string prefix, size_t budget_bytes);

  // Lookup, Generation, Fill and Forget as stores::HolderCache's, for the
  // stripe of `hash`.
  bool Lookup(std::string_view hash, stores::HolderList* out);
  uint64_t Generation(std::string_view hash) const;
  // Whether to ask the master to track this missed read (see
  // stores::HolderCache::Admits): only what may be filled is tracked.
  bool Admits(std::string_view hash);
  void Fill(std::string_view hash, std::span<const stores::Holder> holders, uint64_t generation);
  void Forget(std::string_view hash);
  void Clear();

  // Forgets every hash of `slots`.
  void ForgetSlots(std::span<const uint16_t> slots);

  // Has a client connected with `options` report to `cache` the keys that
  // changed, the slots that moved and the losses of tracking.
  static void Attach(std::shared_ptr<ReadCache> cache, rediscluster::Options& options);

  uint64_t Hits() const;
  uint64_t Misses() const;
  size_t Bytes() const;

 private:
  static constexpr size_t kStripes = 16;
  stores::HolderCache& StripeOf(std::string_view hash) const;
  // The cluster slot of the hash's key.
  uint16_t SlotOf(std::string_view hash) const;

  const std::string key_head_;  // "<prefix>:{"
  // The key's hash tag is the hash up to its first '}', unless the prefix
  // holds a brace (settings never let it).
  const bool tag_is_hash_;
  std::vector<std::unique_ptr<stores::HolderCache>> stripes_;
};

class RedisShards : public std::enable_shared_from_this<RedisShards> {
 public:
  // Connects to the cluster, with the password of settings.password_file
  // when one is named. Fails, naming every seed with its reason, when no seed
  // answers; the password never appears in an error. The client records
  // into `metrics` (tarsk_index_redis_*), which must outlive it; nullptr:
  // nothing is recorded.
  static base::Result<std::shared_ptr<RedisShards>> Connect(const stores::RedisSettings& settings,
                                                            metrics::Registry* metrics = nullptr);
  // `cache`, when given, must be attached to the options `client` was
  // connected with.
  RedisShards(std::shared_ptr<rediscluster::Client> client, std::string prefix,
              std::shared_ptr<ReadCache> cache = nullptr);

  // Makes the manager's shards; they keep this object alive. Precondition:
  // this object is owned by a shared_ptr.
  stores::ShardFactory Factory();

  // The registrations of edge nodes, shared through the same cluster: one
  // Redis hash "<prefix>:nodes", field the node id, value its group, IP and
  // registration time as JSON.
  std::shared_ptr<nodestatus::SharedRegistrations> Registrations();

  // The Redis key of a hash's holders.
  std::string KeyOf(std::string_view hash) const;
  const std::string& prefix() const { return prefix_; }
  rediscluster::Client& client() const { return *client_; }

  // Null when the cache is off.
  ReadCache* cache() const { return cache_.get(); }
  const std::shared_ptr<ReadCache>& shared_cache() const { return cache_; }

 private:
  const std::shared_ptr<ReadCache> cache_;
  const std::shared_ptr<rediscluster::Client> client_;
  const std::string prefix_;
};

}  // namespace tarsk::sharedstore

#endif  // TARSK_SHAREDSTORE_REDIS_SHARDS_H_
