// The holder records of recently read hashes, kept in memory so that reading
// a hash again costs a hash-map probe instead of an engine iterator (creating
// and seeking one is most of what a read costs the store).
//
// Never stale: writers call Forget with the hashes they wrote once the write
// is visible to reads, and a reader's Fill is refused when any Forget (or
// Clear) came between the Generation() it took before reading the store and
// the Fill, since what it read may predate that write.
//
// Admission: a hash is cached the second time a read misses it (a small table
// remembers a fingerprint of each recent miss), so hashes read once, the bulk
// of uniform traffic over a large store, cost no allocation and evict
// nothing.
//
// Memory: entries live in two generations. Fills and hits go to the young
// one while it holds less than half the budget; when a fill finds it full,
// the old one is dropped and the young one becomes old. So the entries take
// at most about `budget_bytes` (Bytes(); the hash maps' spare slots and the
// fingerprint table, about budget/16, come on top), and an entry read again
// before two such turns stays.
//
// Time: entries hold stored expiries and are judged against the clock by
// the reader. The store may drop expired records on its own (compaction
// filters call NoteDropped, before the records leave what reads see); a
// reader whose clock is behind the latest such drop (the clock went
// backwards) is not answered from the cache until the clock has passed it
// again, since an expiry that is live again must come from the store.
//
// Thread-safety: every method may be called from any thread at once.
#ifndef TARSK_STORES_HOLDER_CACHE_H_
#define TARSK_STORES_HOLDER_CACHE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "stores/shard.h"

namespace tarsk::stores {

class HolderCache {
 public:
  explicit HolderCache(size_t budget_bytes);
  HolderCache(const HolderCache&) = delete;
  HolderCache& operator=(const HolderCache&) = delete;

  // Take before reading the store; give to the Fill of what was read.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // Replaces `*out` with the cached records of `hash` and returns true, or
  // returns false when the hash is not cached or `now`, the reader's clock
  // (unix seconds), is behind the latest drop.
  bool Lookup(std::string_view hash, uint64_t now, HolderList* out);

  // Caches every stored record of exactly `hash`, as read after `generation`
  // was taken, when this hash missed recently before (see Admission above);
  // refused when anything was forgotten since, or when the entry alone would
  // take more than an eighth of the budget.
  void Fill(std::string_view hash, std::span<const Holder> holders, uint64_t generation);

  // For a store that must be asked to report changes before a read: whether
  // a Fill of `hash` after this miss would be taken (its second miss); the
  // first miss is remembered here instead of by its Fill. A hash this said
  // yes to is taken unless another miss took its fingerprint's slot since.
  bool Admits(std::string_view hash);

  // Forgets `hashes`: call after a write to their records became visible.
  void Forget(std::span<const std::string_view> hashes);
  // Forgets everything.
  void Clear();
  // The store may have dropped records that had expired by `now`.
  void NoteDropped(uint64_t now);

  uint64_t Hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t Misses() const { return misses_.load(std::memory_order_relaxed); }
  // Estimated bytes held.
  size_t Bytes() const;

 private:
  using Map = absl::flat_hash_map<std::string, HolderList>;

  static size_t Cost(std::string_view hash, size_t holders);
  // The slot of seen_ for `hash` and its fingerprint there.
  std::pair<size_t, uint32_t> SeenSlot(std::string_view hash) const;
  // Moves both generations into `young` and `old`, to be freed after the
  // lock is released, and refuses the fills under way.
  void DropAll(Map* young, Map* old) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const size_t budget_;
  // seen_'s length less one; fixed at construction, so read without mu_.
  const size_t seen_mask_;
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};

  mutable absl::Mutex mu_;
  // Changes only under mu_, so a Fill that sees it unchanged under mu_ knows
  // no Forget came in between.
  std::atomic<uint64_t> generation_{0};
  Map young_ ABSL_GUARDED_BY(mu_);
  Map old_ ABSL_GUARDED_BY(mu_);
  size_t young_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  size_t old_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  // The latest clock records were dropped by; written without mu_.
  std::atomic<uint64_t> dropped_until_{0};
  // Fingerprints of recent misses by hash slot; a power of two long.
  std::vector<uint32_t> seen_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarsk::stores

#endif  // TARSK_STORES_HOLDER_CACHE_H_
