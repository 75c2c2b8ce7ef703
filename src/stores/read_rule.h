// How a read turns the stored holders of a hash into its answer. A store only
// finds who holds the hash until when; which of them an asking edge node gets
// is decided here, once, for every store and for the explanation of a read:
// never the asker itself, never a holder whose expiry is not after the
// reader's clock, only holders the registry reports registered, healthy and in
// the asker's group, and among several of those one drawn uniformly.
//
// Thread-safety: a ReadRule is immutable; the registry guards itself.
#ifndef TARSK_STORES_READ_RULE_H_
#define TARSK_STORES_READ_RULE_H_

#include <cstdint>
#include <span>
#include <utility>

#include "base/error.h"
#include "base/rands.h"
#include "stores/shard.h"

namespace tarsk::nodestatus {
class Manager;
}

namespace tarsk::stores {

// Whether a read hands a holder to the asker, and if not, the first reason,
// in the order the read looks: the asker itself, then expiry, then what the
// registry says (not registered, another group, unhealthy).
enum class HolderVerdict { kCandidate, kSelf, kExpired, kUnknown, kOtherGroup, kUnhealthy };

// Draws an integer between its two arguments, both included.
using RandomInt = int64_t (*)(int64_t, int64_t);

class ReadRule {
 public:
  // The read of `nodeId` of group `nodeGroupId` at `now` (Unix seconds, read
  // once for the whole read). A null registry knows no node.
  ReadRule(uint64_t nodeId, uint64_t nodeGroupId, const nodestatus::Manager* registry,
           uint64_t now)
      : nodeId_(nodeId), nodeGroupId_(nodeGroupId), registry_(registry), now_(now) {}

  // One registry look-up at most.
  HolderVerdict Judge(const Holder& holder) const;

  // The read's answer from what the store found (`holders`, in ascending node
  // id order) and how the store's read ended (`read_error`): one candidate
  // drawn by `random` over their indexes in that order, or 0 and the read's
  // error when there is none. A read that failed after finding candidates
  // still answers with one of them, without the error.
  std::pair<uint64_t, base::Error> Answer(std::span<const Holder> holders,
                                          base::Error read_error,
                                          RandomInt random = base::rands::Int) const;

  uint64_t now() const { return now_; }

 private:
  uint64_t nodeId_;
  uint64_t nodeGroupId_;
  const nodestatus::Manager* registry_;
  uint64_t now_;
};

}  // namespace tarsk::stores

#endif  // TARSK_STORES_READ_RULE_H_
