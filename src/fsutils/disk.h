// How fast this machine writes to disk, as a level the storage engine tunes by.
//
// The node probes at start and then hourly (a bounded number of times) and
// keeps the best result in data/disk.speed.json under the root, so that a
// machine that has been measured often enough is not probed again. The level
// only ever follows a new best speed; a slower measurement changes nothing but
// the probe count.
//
// Thread-safety: every function may be called from any thread. The level is
// read lock-free by the storage engine; measurements and cache bookkeeping of
// one DiskSpeedTracker are serialised by its lock.
#ifndef TARSK_FSUTILS_DISK_H_
#define TARSK_FSUTILS_DISK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/error.h"
#include "goman/goman.h"

namespace tarsk::fsutils {

// Disk speed levels; any other value (0 included) means not measured.
enum Speed : int {
  kSpeedExtremelyFast = 1,  // above 1000 MB/s
  kSpeedFast = 2,           // above 150 MB/s
  kSpeedLow = 3,            // above 60 MB/s
  kSpeedExtremelySlow = 4,  // 60 MB/s or less
};

// "extremely fast", "fast", "low", "extremely slow"; "unknown" for other values.
std::string SpeedString(Speed speed);

// The level of a write speed in MB/s (1 MB = 1048576 bytes).
Speed SpeedLevelOf(double speed_mb);

// The current level of this process; kSpeedLow until the probe's start-up
// task or a measurement says otherwise.
Speed DiskSpeedLevel();
void SetDiskSpeedLevel(Speed level);

// The cache file record: the best measurement so far and how many probes
// completed.
struct DiskSpeedCache {
  int64_t Speed = 0;   // level of the best measurement
  double SpeedMB = 0;  // best speed in MB/s, a multiple of 10
  int64_t CountTests = 0;
};

// Root() + "/data/disk.speed.json".
std::string DiskSpeedCachePath();
// $TMPDIR (or "/tmp" when unset or empty) + "/tarsk-disk-writing-test.data";
// Root() + "/data/tarsk-disk-writing-test.data" when that directory is a file
// system in memory.
std::string DiskTestFilePath();

// Reads and decodes a cache file; errors for a missing, unreadable or invalid
// file.
base::Result<DiskSpeedCache> ReadDiskSpeedCache(const std::string& path);
// Writes `cache` as compact JSON, keys in field order
// ({"speed":2,"speedMB":160,"countTests":3}), file mode 0666 before the umask,
// replacing the previous content.
base::Error WriteDiskSpeedCache(const std::string& path, const DiskSpeedCache& cache);

// One raw measurement: writes 16 MiB of 'A' to `test_path` in one go, syncs
// and closes it, and returns the speed in MB/s rounded up to a multiple of 10
// (0.1 s gives 160). The test file is removed on every way out. The file must
// not exist when it is opened: a file created at the path by someone else
// between the removal and the open makes the measurement fail instead of
// writing through it.
base::Result<double> CheckDiskWritingSpeed(const std::string& test_path = DiskTestFilePath());

struct DiskCheck {
  bool fast = false;  // above 150 MB/s
  double speed_mb = 0;
};

// The level and best speed of a process, and the cache bookkeeping that goes
// with a measurement. The process-wide one backs DiskSpeedLevel(); tests make
// their own.
class DiskSpeedTracker {
 public:
  // `level` is the atomic the current level is kept in.
  explicit DiskSpeedTracker(std::atomic<int>* level);
  DiskSpeedTracker(const DiskSpeedTracker&) = delete;
  DiskSpeedTracker& operator=(const DiskSpeedTracker&) = delete;

  Speed level() const;
  double best_mb() const;

  // Adopts the cache file at `cache_path` when it decodes and its SpeedMB is
  // above 0 (best speed and level from it) and returns its CountTests; returns
  // 0 and changes nothing otherwise.
  int64_t LoadCache(const std::string& cache_path);

  // The bookkeeping of one successful measurement: the cache's CountTests goes
  // up by one; a speed above the best so far becomes the best, sets the level
  // and is written to the cache with its level. A missing or invalid cache
  // file counts as empty; write failures are ignored.
  DiskCheck Record(double speed_mb, const std::string& cache_path);

  // `measure`, then Record() on success. On failure nothing changes.
  base::Result<DiskCheck> Check(const std::function<base::Result<double>()>& measure,
                                const std::string& cache_path);

 private:
  std::atomic<int>* const level_;
  mutable absl::Mutex mu_;
  double best_mb_ ABSL_GUARDED_BY(mu_) = 0;
};

// The tracker of this process.
DiskSpeedTracker& ProcessDiskSpeed();

// One measurement with the bookkeeping of this process (test file under TMPDIR,
// cache under the root).
base::Result<DiskCheck> CheckDiskIsFast();

// How often the start-up schedule probes.
struct ProbeSchedule {
  absl::Duration interval = absl::Hours(1);
  // A cache with more recorded probes than this stops probing for good.
  int64_t max_recorded = 11;
  // Successful periodic probes after the first one.
  int periodic = 25;
};

// The start-up schedule, run on the calling thread: adopt the cache, and
// unless more than `max_recorded` probes are on record, check once at once and
// then every `interval` until `periodic` checks have succeeded or `stop` is
// signalled. Failed checks are not counted.
void RunDiskSpeedSchedule(DiskSpeedTracker& tracker, const std::string& cache_path,
                          const std::function<base::Result<double>()>& measure,
                          const goman::StopSignal& stop, const ProbeSchedule& schedule = {});

// Starts the schedule of this process through the task registry (so only in
// the node process). `stop` must outlive the task. Returns whether it started.
bool StartDiskSpeedProbe(const goman::StopSignal& stop);

// Removes the test file of a measurement that is writing it now and keeps
// later measurements of this process from making one: for a process about to
// end, which would otherwise leave the file behind in TMPDIR.
void AbandonDiskProbe();

}  // namespace tarsk::fsutils

#endif  // TARSK_FSUTILS_DISK_H_
