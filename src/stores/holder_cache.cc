#include "stores/holder_cache.h"

#include <utility>

#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"

namespace tarsk::stores {

namespace {

// The maps look keys up by Abseil's own view type.
absl::string_view Key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// About two slots per entry the budget holds, so that a hash read again soon
// still finds its fingerprint; a power of two.
size_t SeenSlotsFor(size_t budget_bytes) {
  size_t slots = 64;
  while (slots < budget_bytes / 64) slots *= 2;
  return slots;
}

}  // namespace

HolderCache::HolderCache(size_t budget_bytes)
    : budget_(budget_bytes), seen_mask_(SeenSlotsFor(budget_bytes) - 1) {
  seen_.assign(seen_mask_ + 1, 0);
}

size_t HolderCache::Cost(std::string_view hash, size_t holders) {
  // The map's slot and control byte, the key's heap copy when it does not
  // fit in the string itself, and holders beyond the inline ones.
  size_t cost = sizeof(Map::value_type) + 1;
  if (hash.size() > 15) cost += hash.size() + 1;
  if (holders > kInlineHolders) cost += holders * sizeof(Holder);
  return cost;
}

bool HolderCache::Lookup(std::string_view hash, uint64_t now, HolderList* out) {
  // Behind the latest drop, an entry may hold a record the store dropped as
  // expired, or is about to drop once the compaction that dropped it makes
  // its output visible; no telling when that is, so until the clock is past
  // the drop again only the store answers. Entries stay: any record dropped
  // so far has expired by then.
  if (now < dropped_until_.load(std::memory_order_acquire)) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  absl::MutexLock lock(&mu_);
  if (auto it = young_.find(Key(hash)); it != young_.end()) {
    *out = it->second;
    hits_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  auto it = old_.find(Key(hash));
  if (it == old_.end()) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  *out = it->second;
  hits_.fetch_add(1, std::memory_order_relaxed);
  // Read again: it moves to the young generation, so it outlives the next
  // turn, as long as the young one has room (a turn needs a fill).
  const size_t cost = Cost(hash, it->second.size());
  if (young_bytes_ + cost <= budget_ / 2) {
    auto node = old_.extract(it);
    old_bytes_ -= cost;
    young_.insert(std::move(node));
    young_bytes_ += cost;
  }
  return true;
}

std::pair<size_t, uint32_t> HolderCache::SeenSlot(std::string_view hash) const {
  const size_t h = absl::Hash<absl::string_view>{}(Key(hash));
  return {h & seen_mask_, static_cast<uint32_t>(h >> 32) | 1};
}

bool HolderCache::Admits(std::string_view hash) {
  const auto [slot, fingerprint] = SeenSlot(hash);
  absl::MutexLock lock(&mu_);
  if (seen_[slot] == fingerprint) return true;
  seen_[slot] = fingerprint;
  return false;
}

void HolderCache::Fill(std::string_view hash, std::span<const Holder> holders,
                       uint64_t generation) {
  const size_t cost = Cost(hash, holders.size());
  const auto [slot, fingerprint] = SeenSlot(hash);
  Map dropped;  // freed after the lock is released
  absl::MutexLock lock(&mu_);
  uint32_t& seen = seen_[slot];
  if (cost > budget_ / 8) {
    // Never taken, so not worth another tracked read either (Admits).
    if (seen == fingerprint) seen = 0;
    return;
  }
  if (seen != fingerprint) {
    seen = fingerprint;
    return;
  }
  if (generation_.load(std::memory_order_relaxed) != generation) return;
  if (young_.contains(Key(hash)) || old_.contains(Key(hash))) return;
  if (young_bytes_ + cost > budget_ / 2) {
    dropped.swap(old_);
    old_.swap(young_);
    old_bytes_ = young_bytes_;
    young_bytes_ = 0;
  }
  young_.emplace(std::string(hash), HolderList(holders.begin(), holders.end()));
  young_bytes_ += cost;
}

void HolderCache::Forget(std::span<const std::string_view> hashes) {
  absl::MutexLock lock(&mu_);
  generation_.fetch_add(1, std::memory_order_release);
  if (young_.empty() && old_.empty()) return;  // a node that only takes writes
  for (std::string_view hash : hashes) {
    if (auto it = young_.find(Key(hash)); it != young_.end()) {
      young_bytes_ -= Cost(hash, it->second.size());
      young_.erase(it);
    } else if (auto old = old_.find(Key(hash)); old != old_.end()) {
      old_bytes_ -= Cost(hash, old->second.size());
      old_.erase(old);
    }
  }
}

void HolderCache::DropAll(Map* young, Map* old) {
  generation_.fetch_add(1, std::memory_order_release);
  young->swap(young_);
  old->swap(old_);
  young_bytes_ = old_bytes_ = 0;
}

void HolderCache::Clear() {
  Map young, old;  // freed after the lock is released
  absl::MutexLock lock(&mu_);
  DropAll(&young, &old);
}

void HolderCache::NoteDropped(uint64_t now) {
  uint64_t seen = dropped_until_.load(std::memory_order_relaxed);
  while (seen < now &&
         !dropped_until_.compare_exchange_weak(seen, now, std::memory_order_acq_rel)) {
  }
}

size_t HolderCache::Bytes() const {
  absl::MutexLock lock(&mu_);
  return young_bytes_ + old_bytes_;
}

}  // namespace tarsk::stores
