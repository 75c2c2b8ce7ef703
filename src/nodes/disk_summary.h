// The disk figures of the status report, computed from a list of mounts.
//
// Thread-safety: stateless; safe from any thread.
#ifndef TARSK_NODES_DISK_SUMMARY_H_
#define TARSK_NODES_DISK_SUMMARY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "nodes/host_probe.h"

namespace tarsk::nodes {

struct DiskSummary {
  uint64_t total = 0;         // bytes of the counted file systems
  double usage = 0;           // their used bytes / total, 0 when total is 0
  double max_usage = 0;       // highest used share of one of them, 0..1
  std::string max_partition;  // its mount point
};

// Counts the file systems of the root's type (any type when "/" is not listed)
// whose device is a path. A mount of the same size as "/" is taken for the root
// seen again: its used bytes count, its size does not. Mounts whose usage cannot
// be read are skipped. On equal highest shares the lower mount point wins.
DiskSummary SummarizeDisks(std::vector<Mount> mounts,
                           const std::function<base::Result<DiskUsage>(const std::string&)>& usage);

}  // namespace tarsk::nodes

#endif  // TARSK_NODES_DISK_SUMMARY_H_
