// Host measurements for the status report: CPU, memory, load, mounted file
// systems, host name and executable path. An interface so the report can be
// built from made-up hosts; NewSystemProbe reads the real one (Linux: /proc,
// getloadavg, the mount table and statvfs).
//
// Thread-safety: a probe is used by one thread at a time (the status reporter).
#ifndef TARSK_NODES_HOST_PROBE_H_
#define TARSK_NODES_HOST_PROBE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"

namespace tarsk::nodes {

struct MemoryStat {
  uint64_t total = 0;    // bytes
  uint64_t free = 0;     // bytes
  uint64_t buffers = 0;  // bytes
  uint64_t cached = 0;   // page cache plus reclaimable kernel slab, bytes
  uint64_t used = 0;     // the system's own in-use figure, bytes
};

struct LoadAvg {
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
};

struct Mount {
  std::string device;      // "/dev/sda1"
  std::string mountpoint;  // "/data"
  std::string fstype;      // "ext4"
};

struct DiskUsage {
  uint64_t total = 0;       // bytes
  uint64_t used = 0;        // bytes
  double used_percent = 0;  // used share of the space available to users, 0..100
};

class HostProbe {
 public:
  virtual ~HostProbe() = default;

  // Busy share of all CPUs, 0..100. With `sample` > 0, measured over that long
  // (the call sleeps); with 0, since the previous measurement with 0 (or since
  // the probe was made), without waiting.
  virtual base::Result<double> CpuPercent(absl::Duration sample) = 0;
  virtual base::Result<int> LogicalCpus() = 0;
  virtual base::Result<int> PhysicalCores() = 0;
  // CPUs this process may run on.
  virtual int UsableCpus() = 0;
  virtual base::Result<MemoryStat> Memory() = 0;
  virtual base::Result<LoadAvg> Load() = 0;
  // Mounted file systems of physical devices; pseudo file systems are left out.
  virtual base::Result<std::vector<Mount>> Mounts() = 0;
  virtual base::Result<DiskUsage> Usage(const std::string& mountpoint) = 0;
  virtual base::Result<std::string> Hostname() = 0;
  virtual base::Result<std::string> ExePath() = 0;
};

// The probe of this machine; its CPU baseline is taken now.
std::unique_ptr<HostProbe> NewSystemProbe();

}  // namespace tarsk::nodes

#endif  // TARSK_NODES_HOST_PROBE_H_
