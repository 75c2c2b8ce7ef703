/*
 * Sorts the holders a store found into verdicts and draws a read's answer from those that pass.
 * Answer judges each holder in the order given, gathers the candidates' ids and lets the random
 * function choose among them; nothing is kept between calls.
 */
#include "stores/read_rule.h"

#include "absl/container/inlined_vector.h"
#include "nodestatus/manager.h"

namespace tarsk::stores {

// The asker's own entry is kSelf even when expired, and neither of the first two verdicts costs a
// registry look-up.
HolderVerdict ReadRule::Judge(const Holder& holder) const {
  if (holder.nodeId == nodeId_) return HolderVerdict::kSelf;
  // Unsigned: an entry expiring this very second is no longer handed out.
  if (holder.expiresAt <= now_) return HolderVerdict::kExpired;
  if (registry_ == nullptr) return HolderVerdict::kUnknown;
  switch (registry_->Judge(holder.nodeId, nodeGroupId_)) {
    case nodestatus::Verdict::kEligible:
      return HolderVerdict::kCandidate;
    case nodestatus::Verdict::kUnknown:
      return HolderVerdict::kUnknown;
    case nodestatus::Verdict::kOtherGroup:
      return HolderVerdict::kOtherGroup;
    case nodestatus::Verdict::kUnhealthy:
      return HolderVerdict::kUnhealthy;
  }
  // Reached by a verdict outside the four cases: such a holder is not handed out.
  return HolderVerdict::kUnknown;
}

std::pair<uint64_t, base::Error> ReadRule::Answer(std::span<const Holder> holders,
                                                  base::Error read_error,
                                                  RandomInt random) const {
  // Most hashes have a handful of holders; their candidates stay on the stack.
  absl::InlinedVector<uint64_t, 8> found;
  for (const Holder& holder : holders) {
    if (Judge(holder) == HolderVerdict::kCandidate) found.push_back(holder.nodeId);
  }
  if (found.empty()) return {0, std::move(read_error)};
  if (found.size() == 1) return {found[0], {}};
  // Both bounds are included, so three candidates draw 0 to 2.
  return {found[static_cast<size_t>(random(0, static_cast<int64_t>(found.size()) - 1))], {}};
}

}  // namespace tarsk::stores
