// The seam to a store of registrations that several index nodes share, so
// that an edge node registered through one of them is known to all. Each
// index node still judges health on its own.
#ifndef TARSK_NODESTATUS_SHARED_REGISTRATIONS_H_
#define TARSK_NODESTATUS_SHARED_REGISTRATIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarsk::nodestatus {

// One registration as index nodes share it.
struct Registration {
  uint64_t Id = 0;
  uint64_t NodeGroupId = 0;
  std::string IP;
  int64_t UpdatedAt = 0;  // Unix seconds of the registration
};

// Thread-safety: called from the registry's own threads, one call at a time.
class SharedRegistrations {
 public:
  virtual ~SharedRegistrations() = default;
  // Stores `registrations`; a later UpdatedAt of a node replaces an earlier.
  virtual base::Error Publish(const std::vector<Registration>& registrations) = 0;
  // Every stored registration; the ones last updated before `forget_before`
  // may be removed from the store instead of returned.
  virtual base::Result<std::vector<Registration>> Load(int64_t forget_before) = 0;
};

}  // namespace tarsk::nodestatus

#endif  // TARSK_NODESTATUS_SHARED_REGISTRATIONS_H_
