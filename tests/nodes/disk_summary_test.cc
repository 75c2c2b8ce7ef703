/*
 * Checks the disk totals against a table of made-up mounts, so no real file system is read. A
 * helper turns each row into a mount list and a lookup by mount point and hands both to
 * SummarizeDisks; the one test then compares four fields of the result with the row's expected
 * values.
 */
#include "nodes/disk_summary.h"

#include <gtest/gtest.h>

#include <map>

namespace tarsk::nodes {
namespace {

constexpr uint64_t GB = 1ull << 30;

struct Disk {
  Mount mount;
  DiskUsage usage;
  bool readable = true;
};

DiskSummary Summarize(const std::vector<Disk>& disks) {
  std::vector<Mount> mounts;
  std::map<std::string, Disk> by_point;
  for (const Disk& d : disks) {
    mounts.push_back(d.mount);
    // Keyed by mount point, so a row listing one twice would give both mounts the later usage.
    by_point[d.mount.mountpoint] = d;
  }
  return SummarizeDisks(mounts, [&](const std::string& point) -> base::Result<DiskUsage> {
    // Throws for a mount point that is not in the row.
    const Disk& d = by_point.at(point);
    if (!d.readable) return base::Error::New("statvfs failed");
    return d.usage;
  });
}

TEST(DiskSummaryTest, Cases) {
  const Disk root{{"/dev/sda1", "/", "ext4"}, {100 * GB, 50 * GB, 50}};
  struct Case {
    const char* name;
    std::vector<Disk> disks;
    uint64_t total;
    double usage;
    double max_usage;
    const char* max_partition;
  };
  // First row: the two ext4 disks give (50 + 20) / (100 + 200) = 70 / 300, and the fuller one is /
  // at 50 percent, hence 0.5. Second row: 50 + 50 used over a size counted once gives 100 / 100 =
  // 1.0.
  const Case cases[] = {
      {"root and a second ext4 disk; xfs elsewhere ignored",
       {root,
        {{"/dev/sdb1", "/data", "ext4"}, {200 * GB, 20 * GB, 10}},
        {{"/dev/sdc1", "/backup", "xfs"}, {500 * GB, 490 * GB, 98}}},
       300 * GB,
       70.0 / 300,
       0.5,
       "/"},
      {"second mount of the root device: used again, size not",
       {root, {{"/dev/sda1", "/var/lib/x", "ext4"}, {100 * GB, 50 * GB, 50}}},
       100 * GB,
       1.0,
       0.5,
       "/"},
      {"equal highest share: the lower mount point",
       {root,
        {{"/dev/sdb1", "/b", "ext4"}, {10 * GB, 8 * GB, 80}},
        {{"/dev/sdc1", "/a", "ext4"}, {20 * GB, 16 * GB, 80}}},
       130 * GB,
       74.0 / 130,
       0.8,
       "/a"},
      {"devices without a path and unreadable mounts are skipped",
       {root,
        {{"tmpfs", "/run/x", "ext4"}, {7 * GB, 7 * GB, 100}},
        {{"/dev/sdb1", "/gone", "ext4"}, {}, false}},
       100 * GB,
       0.5,
       0.5,
       "/"},
      {"without a root entry every type counts",
       {{{"/dev/sdb1", "/data", "xfs"}, {100 * GB, 25 * GB, 25}},
        {{"/dev/sdc1", "/logs", "ext4"}, {100 * GB, 75 * GB, 75}}},
       200 * GB,
       0.5,
       0.75,
       "/logs"},
      {"unreadable root still sets the type",
       {{root.mount, {}, false},
        {{"/dev/sdb1", "/data", "ext4"}, {10 * GB, 5 * GB, 50}},
        {{"/dev/sdc1", "/x", "xfs"}, {10 * GB, 5 * GB, 50}}},
       10 * GB,
       0.5,
       0.5,
       "/data"},
      {"no mounts", {}, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskSummary s = Summarize(c.disks);
    EXPECT_EQ(s.total, c.total);
    EXPECT_DOUBLE_EQ(s.usage, c.usage);
    EXPECT_DOUBLE_EQ(s.max_usage, c.max_usage);
    EXPECT_EQ(s.max_partition, c.max_partition);
  }
}

}  // namespace
}  // namespace tarsk::nodes
