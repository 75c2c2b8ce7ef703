// One registered edge node as the registry holds it.
#ifndef TARSK_NODESTATUS_STATUS_H_
#define TARSK_NODESTATUS_STATUS_H_

#include <atomic>
#include <cstdint>
#include <string>

namespace tarsk::nodestatus {

// IsOk is written by health workers outside the map lock, hence atomic; the
// other fields change only under the registry's exclusive lock.
struct Status {
  uint64_t Id = 0;
  uint64_t NodeGroupId = 0;
  std::string IP;
  std::atomic<bool> IsOk{false};
  int64_t UpdatedAt = 0;
  // When a health pass last judged the node, Unix seconds (0: not yet). Kept
  // in memory only; the cache file holds the five fields above.
  std::atomic<int64_t> CheckedAt{0};
};

}  // namespace tarsk::nodestatus

#endif  // TARSK_NODESTATUS_STATUS_H_
