// What the key store manager needs of one shard, whatever keeps its entries:
// the node's own on-disk store (KeyStore) or a shared store several index
// nodes use at once. The manager keeps the queue, its bound, the order rule
// and the sweep's schedule; a shard only applies, reads and purges.
//
// A shard finds the holders of a hash; which of them a read hands out is
// decided above it, once for every store (ReadRule).
//
// Thread-safety: SetKey, DeleteKey, Apply, the ReadHolders calls and Stats may
// run concurrently; PurgeExpiredKeys runs on one thread at a time.
#ifndef TARSK_STORES_SHARD_H_
#define TARSK_STORES_SHARD_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "absl/functional/any_invocable.h"
#include "base/error.h"

namespace tarsk::stores {

// A queued write (with its expiry) or delete of one entry.
struct KeyOp {
  std::string key;  // hash + 8-byte big-endian node id
  uint64_t expiresAt = 0;
  bool isDeleted = false;
  int shard = 0;  // of the hash; set when the operation is queued
};

// The hash of an entry key: all but its last 8 bytes. A key too short to
// carry a node id is taken whole (no caller builds one; writes skip it).
inline std::string_view HashOf(std::string_view key) {
  return key.size() >= 8 ? key.substr(0, key.size() - 8) : key;
}

// The node id of an entry key: its last 8 bytes, big-endian. Precondition:
// the key has at least 8 bytes.
inline uint64_t NodeIdOf(std::string_view key) {
  uint64_t id = 0;
  for (size_t i = key.size() - 8; i < key.size(); ++i) {
    id = (id << 8) | static_cast<unsigned char>(key[i]);
  }
  return id;
}

// What a store tells of a shard's size, summed over shards by the manager.
struct StoreStats {
  uint64_t liveDataBytes = 0;      // table files holding live data
  uint64_t memtableBytes = 0;      // write buffers, active and awaiting flush
  uint64_t estimatedEntries = 0;   // the engine's estimate, deletes included
  uint64_t pendingCompactionBytes = 0;
  uint64_t runningCompactions = 0;
  uint64_t writeStalls = 0;        // writes slowed or stopped by the engine so far
  uint64_t holderCacheHits = 0;    // reads answered from the holder cache so far
  uint64_t holderCacheMisses = 0;  // reads that went to the engine while it was on
  uint64_t holderCacheBytes = 0;   // estimated memory the holder cache holds now
};

// One stored holder of a hash.
struct Holder {
  uint64_t nodeId = 0;
  uint64_t expiresAt = 0;
};

// Most hashes have a handful of holders; those stay off the heap.
inline constexpr size_t kInlineHolders = 4;
using HolderList = absl::InlinedVector<Holder, kInlineHolders>;

// What one purge pass did.
struct PurgeCounts {
  int visited = 0;
  int removed = 0;
  bool wrapped = false;  // the sweep had passed the last entry: it starts again
};

class Shard {
 public:
  virtual ~Shard() = default;

  virtual base::Error Open() = 0;
  // Write or delete one entry now. `key` is hash + 8-byte node id.
  virtual base::Error SetKey(std::string_view key, uint64_t expiresAt) = 0;
  virtual base::Error DeleteKey(std::string_view key) = 0;
  // Applies `ops` (all of this shard) so that, of two operations on one
  // entry, the later one wins. `on_error` gets every operation that failed,
  // with its error; the others are applied.
  virtual void Apply(std::span<const KeyOp* const> ops,
                     const std::function<void(const KeyOp&, const base::Error&)>& on_error) = 0;
  // Replaces `*out` with every stored holder of exactly `hash` (a longer hash
  // that begins with it is another object), expired ones included, in
  // ascending node id order. On failure returns the error, with what was
  // found before it in `*out`. `now` is the clock the read's answer is judged
  // by (Unix seconds); a store that drops expired records on its own needs it
  // to know whether what it keeps in memory still tells that reader the
  // truth. May wait on the network.
  virtual base::Error ReadHolders(std::string_view hash, uint64_t now, HolderList* out) const = 0;
  // ReadHolders without waiting: true, with its answer, when the store has
  // it at hand (in memory, or on a local disk); false, with `*out` and
  // `*err` untouched, when the answer would wait on the network: then ask
  // ReadHoldersAsync. The default answers through ReadHolders.
  virtual bool ReadHoldersAtHand(std::string_view hash, uint64_t now, HolderList* out,
                                 base::Error* err) const {
    *err = ReadHolders(hash, now, out);
    return true;
  }
  // ReadHolders' answer handed to `done` on a thread of the store, without
  // holding the caller's thread meanwhile; for a read ReadHoldersAtHand did
  // not answer (it does not look again where that did). The default answers
  // through ReadHolders on this thread.
  using HoldersCallback = absl::AnyInvocable<void(std::span<const Holder> holders, base::Error err)>;
  virtual void ReadHoldersAsync(std::string_view hash, uint64_t now, HoldersCallback done) const {
    HolderList holders;
    base::Error err = ReadHolders(hash, now, &holders);
    done(holders, std::move(err));
  }
  // One step of the expiry sweep, at most `count` entries; a store that
  // expires entries on its own visits none and reports `wrapped`.
  virtual base::Error PurgeExpiredKeys(int count, PurgeCounts* counts = nullptr) = 0;
  // Rewrites what the shard keeps so that expired entries leave it now; for
  // tests and benchmarks. A store with nothing to rewrite returns at once.
  virtual base::Error Compact() = 0;
  virtual base::Error Close() = 0;
  virtual bool IsClosed() const = 0;
  // Zeros where the store has no such figure.
  virtual StoreStats Stats() const = 0;
};

// Makes shard `index` (0 .. kShards-1), not yet opened.
using ShardFactory = std::function<std::unique_ptr<Shard>(int index)>;

}  // namespace tarsk::stores

#endif  // TARSK_STORES_SHARD_H_
