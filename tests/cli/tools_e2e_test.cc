// The command lines of tarsk-edge, tarsk-index-bench and tarsk-devcp, run as
// the built executables.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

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
  const std::string pem = dir / "some.pem";  // exists; its content is never read
  ASSERT_TRUE(test_support::WriteFile(pem, "x"));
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
      {{TARSK_BENCH_EXE}, "one of --target and --serve"},
      {{TARSK_BENCH_EXE, "-t", "127.0.0.1:1", "--compare-metrics", "2"}, "need --serve"},
      {{TARSK_BENCH_EXE, "-t", "127.0.0.1:1", "--fleet", "10"}, "--fleet and --siege need --serve"},
      {{TARSK_BENCH_EXE, "--serve", dir / "d", "--fleet", "10", "--siege"}, "one of --fleet and"},
      {{TARSK_BENCH_EXE, "--serve", dir / "d", "--siege", "--ceiling"}, "run alone"},
      {{TARSK_BENCH_EXE, "--serve", dir / "d", "--fleet", "0"}, "--fleet"},
      {{TARSK_BENCH_EXE, "--serve", dir / "d", "--siege", "--addresses", "0"}, "--addresses"},
      {{TARSK_EDGE_EXE, "write", "-n", "1"}, "--hash"},
      {{TARSK_EDGE_EXE, "read", "-n", "x", "-k", "h"}, "--node-id"},
      {{TARSK_EDGE_EXE, "register", "-n", "-1"}, "--node-id"},
      {{TARSK_EDGE_EXE, "register", "-n", "1", "--ip", "not-an-ip"}, "--ip"},
      {{TARSK_EDGE_EXE, "register", "-n", "1", "--ip", "192.0.2.1:80"}, "--ip"},
      {{TARSK_EDGE_EXE, "-t", "127.0.0.1", "read", "-n", "1", "-k", "h"}, "--target"},
      {{TARSK_EDGE_EXE, "write", "-n", "1", "-k", "h", "--ttl", "99999999999999"}, "--ttl"},
      {{TARSK_EDGE_EXE, "write", "-n", "1", "-k", "h", "--ttl", "0"}, "--ttl"},
      {{TARSK_EDGE_EXE, "frobnicate"}, "unknown command 'frobnicate'"},
      {{TARSK_EDGE_EXE}, "commands: register, write, read, delete and serve-health"},
      {{TARSK_EDGE_EXE, "serve-health", "--ip", "localhost"}, "--ip"},
      {{TARSK_BENCH_EXE, "--target", "127.0.0.1", "-d", "1"}, "--target"},
      {{TARSK_BENCH_EXE, "--target", "127.0.0.1:99999", "-d", "1"}, "--target"},
      {{TARSK_EDGE_EXE, "--tls-ca", dir / "none.pem", "read", "-n", "1", "-k", "h"}, "--tls-ca"},
      {{TARSK_EDGE_EXE, "--tls-ca", pem, "--cert", pem, "read", "-n", "1", "-k", "h"}, "--key"},
      {{TARSK_EDGE_EXE, "--tls-ca", pem, "--key", pem, "read", "-n", "1", "-k", "h"}, "--cert"},
      {{TARSK_EDGE_EXE, "--cert", pem, "--key", pem, "read", "-n", "1", "-k", "h"}, "--tls-ca"},
      {{TARSK_EDGE_EXE, "--tls-server-name", "n", "read", "-n", "1", "-k", "h"}, "--tls-ca"},
      {{TARSK_BENCH_EXE, "-t", "127.0.0.1:1", "--cert", pem, "--key", pem}, "--tls-ca"},
      {{TARSK_BENCH_EXE, "--serve", dir / "d", "--compare-tls", "2"}, "--certs"},
      {{TARSK_BENCH_EXE, "-t", "127.0.0.1:1", "--compare-tls", "2", "--certs", dir.path()},
       "--compare-tls needs --serve"},
      {{TARSK_DEVCP_EXE, "--port", "x", "--node-id", "n", "--secret", "s"}, "--port"},
      {{TARSK_DEVCP_EXE, "--port", "70000", "--node-id", "n", "--secret", "s"}, "--port"},
      {{TARSK_DEVCP_EXE, "--port", "-1", "--node-id", "n", "--secret", "s"}, "--port"},
      {{TARSK_DEVCP_EXE, "--config-port", "65536", "--node-id", "n", "--secret", "s"},
       "--config-port"},
  };
  for (const Case& c : cases) {
    auto run = RunTool(c.argv, dir.path());
    EXPECT_EQ(run.status, 2) << c.argv[1] << " " << c.mentions << ": " << run.err;
    EXPECT_NE(run.err.find(c.mentions), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
    // A usage line, or for a missing subcommand the list of them.
    EXPECT_TRUE(run.err.find("Usage: ") != std::string::npos ||
                run.err.find("commands: ") != std::string::npos)
        << run.err;
  }
  // "help" is no error.
  auto help = RunTool({TARSK_EDGE_EXE, "help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("serve-health"), std::string::npos) << help.out;
}

TEST(ToolsTest, FailuresExitNonZeroWithOneClearLine) {
  TempDir dir;
  const std::string closed = "127.0.0.1:" + std::to_string(test_support::FreePort());
  auto bench = RunTool({TARSK_BENCH_EXE, "-t", closed, "-d", "1"}, dir.path());
  EXPECT_EQ(bench.status, 1);
  EXPECT_EQ(bench.err, "tarsk-index-bench: cannot connect to " + closed + "\n");

  auto edge = RunTool({TARSK_EDGE_EXE, "-t", closed, "--timeout-ms", "2000", "read", "-n", "1",
                       "-k", "h"},
                      dir.path());
  EXPECT_EQ(edge.status, 1);
  EXPECT_EQ(edge.out.rfind("error: code 14: ", 0), 0u) << edge.out;  // UNAVAILABLE

  // A second control plane on a port in use refuses it instead of sharing it.
  const std::string out1 = dir / "devcp1.out";
  std::vector<std::string> env = test_support::CleanEnv({"TARSK_DEVCP_SECRET=s"});
  pid_t first = test_support::SpawnChild({TARSK_DEVCP_EXE, "--node-id", "n", "--port", "0"}, env,
                                         out1, dir / "devcp1.err");
  int port = 0;
  ASSERT_TRUE(test_support::WaitUntil([&] {
    const std::string text = test_support::ReadFile(out1);
    if (text.find('\n') == std::string::npos) return false;
    port = std::stoi(text.substr(text.rfind(':') + 1));
    return true;
  }));
  auto second = RunTool({TARSK_DEVCP_EXE, "--node-id", "n", "--secret", "s", "--port",
                         std::to_string(port)},
                        dir.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "tarsk-devcp: listen on '127.0.0.1:" + std::to_string(port) +
                            "' failed: bind: address already in use\n");
  EXPECT_EQ(second.out, "");
  ::kill(first, SIGTERM);
  EXPECT_EQ(test_support::WaitExit(first), 0);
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

  // Expiries are shown as dates, with the Unix time beside them.
  auto written = RunTool({TARSK_EDGE_EXE, "-t", "127.0.0.1:" + std::to_string(server.port()),
                          "write", "-n", "1", "-k", "h", "--expires-at", "1700000000"},
                         dir.path());
  EXPECT_EQ(written.status, 0);
  EXPECT_TRUE(RE2::FullMatch(written.out,
                             R"(written: node 1 holds 'h' until \d{4}-\d\d-\d\d \d\d:\d\d:\d\d )"
                             R"(\(1700000000\), which has already passed\n)"))
      << written.out;
  server.Shutdown();
}

}  // namespace
}  // namespace tarsk
