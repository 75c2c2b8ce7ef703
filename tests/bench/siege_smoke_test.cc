// The fleet and siege runs of the built tarsk-index-bench, at a tiny size
// against the node it starts: they run to their end, hold and answer what
// they say, and hand the extra security lines to the node.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <string>

#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace tarsk {
namespace {

using test_support::RunTool;
using test_support::TempDir;

constexpr auto kLimit = std::chrono::seconds(60);

TEST(SiegeSmokeTest, AFleetIsHeldAndAnswered) {
  TempDir dir;
  auto run = RunTool({TARSK_BENCH_EXE, "--serve", dir / "node", "--fleet", "50", "--addresses",
                      "5", "-c", "4", "-d", "0.5", "--warmup", "0", "--hashes", "100"},
                     dir.path(), kLimit);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("fleet of 50 connections from 5 addresses"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(": 50 tried, 50 established, 50 answered, 0 ended without an answer, "
                         "0 refused"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(RE2::PartialMatch(run.out, R"(node with the fleet: RSS \d+\.\d MiB, anonymous )"
                                         R"(\d+\.\d MiB, peak \d+\.\d MiB   \[load \d)"))
      << run.out;
  EXPECT_TRUE(RE2::PartialMatch(run.out, R"(load with fleet +[1-9]\d* calls/s)")) << run.out;
}

TEST(SiegeSmokeTest, ASiegeRunsBesideTheLoad) {
  TempDir dir;
  auto run = RunTool({TARSK_BENCH_EXE, "--serve", dir / "node", "--siege", "--silent", "20",
                      "--attack-mib", "3", "--attack-request-mib", "1", "--addresses", "5", "-c",
                      "4", "-d", "0.5", "--warmup", "0.2", "--pairs", "1", "--hashes", "100"},
                     dir.path(), kLimit);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("2 uncompressed writeKey requests (2.0 MiB in all), 1 gzip bombs"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(RE2::PartialMatch(run.out, R"(\nquiet 1 +[1-9]\d* calls/s)")) << run.out;
  EXPECT_TRUE(RE2::PartialMatch(run.out, R"(\nsiege 1 +[1-9]\d* calls/s)")) << run.out;
  EXPECT_TRUE(RE2::PartialMatch(run.out, R"(\n  silent: [1-9]\d* opened)")) << run.out;
  EXPECT_TRUE(RE2::PartialMatch(run.out, R"(\n  uncompressed: \d of 2 requests started)"))
      << run.out;
  EXPECT_TRUE(RE2::PartialMatch(run.out, R"(\n  gzip bombs: \d of 1 requests started)"))
      << run.out;
  EXPECT_NE(run.out.find("siege / quiet: p99 "), std::string::npos) << run.out;
}

TEST(SiegeSmokeTest, ExtraSecurityLinesReachTheNode) {
  TempDir dir;
  // A key no node knows: the node refuses to start over it, which it can
  // only do if the line reached its security.yaml.
  auto run = RunTool({TARSK_BENCH_EXE, "--serve", dir / "node", "--fleet", "1",
                      "--security-extra", "limits.noSuchLimit: 1", "-d", "0.1"},
                     dir.path(), kLimit);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("unknown key 'limits.noSuchLimit'"), std::string::npos) << run.err;
  EXPECT_EQ(test_support::ReadFile(dir / "node/configs/security.yaml"),
            "allow: [\"127.0.0.0/8\"]\nlimits.noSuchLimit: 1\n");
}

}  // namespace
}  // namespace tarsk
