/*
 * Looks up the root mount first, then makes one pass that sums sizes and used bytes and tracks the
 * highest used share.
 */
#include "nodes/disk_summary.h"

#include <algorithm>

namespace tarsk::nodes {

DiskSummary SummarizeDisks(
    std::vector<Mount> mounts,
    const std::function<base::Result<DiskUsage>(const std::string&)>& usage) {
  std::sort(mounts.begin(), mounts.end(),
            [](const Mount& a, const Mount& b) { return a.mountpoint > b.mountpoint; });

  std::string root_type;
  uint64_t root_total = 0;
  for (const Mount& m : mounts) {
    if (m.mountpoint != "/") continue;
    root_type = m.fstype;
    if (base::Result<DiskUsage> u = usage(m.mountpoint); u.ok()) root_total = u->total;
    break;
  }

  DiskSummary out;
  uint64_t total = root_total;
  uint64_t used = 0;
  double max_percent = 0;
  for (const Mount& m : mounts) {
    if (m.device.find_first_of("/\\") == std::string::npos) continue;
    if (!root_type.empty() && m.fstype != root_type) continue;
    base::Result<DiskUsage> u = usage(m.mountpoint);
    if (!u.ok()) continue;
    // The root's size is already in total. With / and /a of 100 each and /b of 50, total ends at
    // 150.
    if (m.mountpoint != "/" && (u->total != root_total || total == 0)) total += u->total;
    used += u->used;
    // Mounts come in descending order, so >= gives a tie to the later, lower name: /b then /a at
    // 80 percent leaves /a.
    if (u->used_percent >= max_percent) {
      max_percent = u->used_percent;
      out.max_partition = m.mountpoint;
    }
  }
  out.total = total;
  if (total > 0) out.usage = static_cast<double>(used) / static_cast<double>(total);
  out.max_usage = max_percent / 100;
  return out;
}

}  // namespace tarsk::nodes
