/*
 * Runs the system probe against the machine the test runs on, so the checks are ranges and
 * relations between values rather than fixed numbers. Results that can fail are tested for success
 * before their value is read.
 */
#include "nodes/host_probe.h"

#include <gtest/gtest.h>

#include "nodes/disk_summary.h"

namespace tarsk::nodes {
namespace {

// This machine read through /proc and friends: the parsers find real values.
TEST(SystemProbeTest, ReadsThisMachine) {
  auto probe = NewSystemProbe();
  // A zero sample leaves no interval to measure over, yet must still give a percentage from 0 to
  // 100.
  for (absl::Duration sample : {absl::ZeroDuration(), absl::Milliseconds(100)}) {
    auto cpu = probe->CpuPercent(sample);
    ASSERT_TRUE(cpu.ok()) << cpu.error().message();
    EXPECT_GE(*cpu, 0);
    EXPECT_LE(*cpu, 100);
  }
  auto logical = probe->LogicalCpus();
  auto physical = probe->PhysicalCores();
  ASSERT_TRUE(logical.ok() && physical.ok());
  EXPECT_GE(*physical, 1);
  EXPECT_LE(*physical, *logical);
  EXPECT_GE(probe->UsableCpus(), 1);
  EXPECT_LE(probe->UsableCpus(), *logical);

  auto mem = probe->Memory();
  ASSERT_TRUE(mem.ok());
  EXPECT_GT(mem->total, 0u);
  EXPECT_GT(mem->free + mem->cached, 0u);
  EXPECT_LE(mem->used, mem->total);

  ASSERT_TRUE(probe->Load().ok());
  auto exe = probe->ExePath();
  ASSERT_TRUE(exe.ok());
  // Ties the test to a binary whose path contains nodes_test; renaming it breaks this check.
  EXPECT_NE(exe->find("nodes_test"), std::string::npos);
  auto host = probe->Hostname();
  ASSERT_TRUE(host.ok());
  EXPECT_FALSE(host->empty());

  auto mounts = probe->Mounts();
  ASSERT_TRUE(mounts.ok()) << mounts.error().message();
  for (const Mount& m : *mounts) {
    EXPECT_NE(m.fstype, "proc") << m.mountpoint;
    EXPECT_NE(m.fstype, "sysfs") << m.mountpoint;
  }
  auto root = probe->Usage("/");
  ASSERT_TRUE(root.ok());
  EXPECT_GT(root->total, 0u);
  EXPECT_LE(root->used, root->total);
  EXPECT_FALSE(probe->Usage("/no/such/mount/point").ok());
}

}  // namespace
}  // namespace tarsk::nodes
