// The status document the node reports to the control plane, and the numeric
// version code it carries.
//
// Thread-safety: plain values and stateless functions.
#ifndef TARSK_NODES_NODE_STATUS_H_
#define TARSK_NODES_NODE_STATUS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarsk::nodes {

struct NodeStatus {
  std::string BuildVersion;
  uint32_t BuildVersionCode = 0;
  int64_t ConfigVersion = 0;
  std::string OS;
  std::string Arch;
  std::string Hostname;
  std::string HostIP;
  double CPUUsage = 0;  // 0..1
  int CPULogicalCount = 0;
  int CPUPhysicalCount = 0;
  double MemoryUsage = 0;  // 0..1
  uint64_t MemoryTotal = 0;
  double DiskUsage = 0;     // 0..1
  double DiskMaxUsage = 0;  // 0..1
  std::string DiskMaxUsagePartition;
  uint64_t DiskTotal = 0;
  int DiskWritingSpeedMB = 0;
  int64_t UpdatedAt = 0;
  int64_t Timestamp = 0;
  double Load1m = 0;
  double Load5m = 0;
  double Load15m = 0;
  int ConnectionCount = 0;
  std::string ExePath;
  double APISuccessPercent = 0;  // 0..100
  double APIAvgCostSeconds = 0;
  uint64_t TrafficInBytes = 0;
  uint64_t TrafficOutBytes = 0;
  int64_t CacheTotalDiskSize = 0;
  int64_t CacheTotalMemorySize = 0;
  std::string LocalFirewallName;
  bool IsActive = false;
  std::string Error;  // last measurement error of the cycle

  // Compact JSON with every member, in the order above, under lower-camel keys
  // ("buildVersion" ... "error"); floats in shortest round-trip form. Fails only
  // for a NaN or infinite float. Invalid UTF-8 in texts becomes U+FFFD.
  base::Result<std::string> ToJSON() const;
};

// The version text as a 32-bit code: missing parts count as 0 ("1.2" is
// "1.2.0.0") and the four parts are the bytes of the code, so "1.0.1" gives
// 16777472. Anything that is not four plain decimals 0..255 (a suffix such as
// "-beta", a part above 255, a leading zero) gives 0.
uint32_t VersionToLong(std::string_view version);

}  // namespace tarsk::nodes

#endif  // TARSK_NODES_NODE_STATUS_H_
