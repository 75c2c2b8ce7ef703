// The command lines of tarsk-edge, tarsk-index-bench and tarsk-devcp, run as
// the built executables.
#include <gtest/gtest.h>

#include "nodes/server.h"
#include "nodestatus/manager.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace tarsk {
namespace {

using test_support::RunTool;
using test_support::TempDir;

TEST(ToolsTest, OptionsThatMakeNoSenseAreUsageErrors) {
  TempDir dir;
  struct Case {
    std::vector<std::string> argv;
    std::string mentions;  // in the error line
  } cases[] = {
      {{TARSK_BENCH_EXE, "--serve", dir / "d", "--hashes", "0"}, "--hashes"},
      {{TARSK_BENCH_EXE, "--serve", dir / "d", "--node-ids", "0"}, "--node-ids"},
      {{TARSK_BENCH_EXE, "--serve", dir / "d", "-c", "0"}, "--concurrency"},
      {{TARSK_BENCH_EXE, "--serve", dir / "d", "-c", "-3"}, "--concurrency"},
      {{TARSK_BENCH_EXE, "--serve", dir / "d", "-d", "-1"}, "--duration"},
      {{TARSK_BENCH_EXE, "--serve", dir / "d", "-d", "0"}, "--duration"},
      {{TARSK_BENCH_EXE, "--serve", dir / "d", "--read-ratio", "2"}, "--read-ratio"},
      {{TARSK_BENCH_EXE, "--serve", dir / "d", "--hash-len", "0"}, "--hash-len"},
      {{TARSK_BENCH_EXE}, "--target or --serve"},
      {{TARSK_EDGE_EXE, "write", "-n", "1"}, "--hash"},
      {{TARSK_EDGE_EXE, "read", "-n", "x", "-k", "h"}, "--node-id"},
      {{TARSK_DEVCP_EXE, "--port", "x", "--node-id", "n", "--secret", "s"}, "--port"},
  };
  for (const Case& c : cases) {
    auto run = RunTool(c.argv, dir.path());
    EXPECT_EQ(run.status, 2) << c.argv[1] << " " << c.mentions << ": " << run.err;
    EXPECT_NE(run.err.find(c.mentions), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
  }
}

TEST(ToolsTest, EveryToolTellsItsVersion) {
  TempDir dir;
  for (const auto& [exe, name] : {std::pair{TARSK_EDGE_EXE, "tarsk-edge"},
                                  {TARSK_BENCH_EXE, "tarsk-index-bench"},
                                  {TARSK_DEVCP_EXE, "tarsk-devcp"}}) {
    auto run = RunTool({exe, "--version"}, dir.path());
    EXPECT_EQ(run.status, 0) << name;
    EXPECT_EQ(run.out, std::string(name) + " 1.0.1\n");
  }
}

TEST(ToolsTest, TheEdgeClientSendsAnExpiryOfZero) {
  TempDir dir;
  nodestatus::Manager registry({.cache_file = dir / "node-status.cache"});
  nodes::Server server({.data_dir = dir / "data/", .port = 0, .host = "127.0.0.1",
                        .registry = &registry});
  ASSERT_TRUE(server.Start().ok());
  auto run = RunTool({TARSK_EDGE_EXE, "-t", "127.0.0.1:" + std::to_string(server.port()), "write",
                      "-n", "1", "-k", "h", "--expires-at", "0"},
                     dir.path());
  EXPECT_NE(run.out.find("invalid 'expiresAt'"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(run.status, 1);
  server.Shutdown();
}

}  // namespace
}  // namespace tarsk
