#include "fsutils/disk.h"

#include <atomic>

namespace tarsk::fsutils {

namespace {
std::atomic<int> level{kSpeedLow};
}  // namespace

Speed DiskSpeedLevel() { return static_cast<Speed>(level.load(std::memory_order_relaxed)); }
void SetDiskSpeedLevel(Speed l) { level.store(l, std::memory_order_relaxed); }

}  // namespace tarsk::fsutils
