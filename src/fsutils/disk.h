// How fast this machine writes to disk, as a level the storage engine tunes by.
#ifndef TARSK_FSUTILS_DISK_H_
#define TARSK_FSUTILS_DISK_H_

namespace tarsk::fsutils {

// Disk speed levels; any other value (0 included) means not measured.
enum Speed : int {
  kSpeedExtremelyFast = 1,  // above 1000 MB/s
  kSpeedFast = 2,           // above 150 MB/s
  kSpeedLow = 3,            // above 60 MB/s
  kSpeedExtremelySlow = 4,  // 60 MB/s or less
};

// The current level; kSpeedLow until a probe or the cache file says otherwise.
Speed DiskSpeedLevel();
void SetDiskSpeedLevel(Speed level);

}  // namespace tarsk::fsutils

#endif  // TARSK_FSUTILS_DISK_H_
