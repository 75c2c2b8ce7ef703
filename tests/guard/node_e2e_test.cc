// security.yaml in the built node, called with the built tools: a bad setting
// ends the start, a node with TLS and bound node ids serves tarsk-edge's TLS
// calls, and tarsk-index-bench compares a node in plaintext and over TLS.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "guard/certs.h"
#include "test_support/child_process.h"
#include "test_support/listener.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace tarsk::guard {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::WaitUntil;

// Both values go to the devcp process and into configs/api_index.yaml, so the node presents the id
// and secret that devcp was started with.
constexpr char kNodeId[] = "guard-e2e-node";
constexpr char kSecret[] = "guard-e2e-secret";

// Lets a case table extend the options from As. `a` is taken by value, so the caller's list stays
// as it was. The right operand has to be spelled out as a vector, since a braced list cannot be an
// operand of +.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each test gets its own root directory, devcp process and port. A test writes
// configs/security.yaml first and calls StartNode after, so the node finds the settings when it
// starts.
class NodeSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "configs");
    // StartNode passes no path to the node, and the tests expect configs/ and logs/ next to this
    // bin/, hence a copy inside the root.
    fs::copy_file(TARSK_INDEX_EXE, exe_);
    // Chosen before anything is started: devcp is told it as --config-port, and Edge dials it.
    port_ = test_support::FreePort();
    const std::string out = root_ / "devcp.out";
    devcp_ = test_support::SpawnChild(
        {TARSK_DEVCP_EXE, "--node-id", kNodeId, "--port", "0", "--config-id", "5", "--config-port",
         std::to_string(port_)},
        test_support::CleanEnv({std::string("TARSK_DEVCP_SECRET=") + kSecret}), out,
        root_ / "devcp.err");
    int devcp_port = 0;
    ASSERT_TRUE(WaitUntil([&] {
      const std::string text = ReadFile(out);
      const std::string prefix = "listening 127.0.0.1:";
      if (text.rfind(prefix, 0) != 0 || text.find('\n') == std::string::npos) return false;
      devcp_port = std::stoi(text.substr(prefix.size()));
      return true;
    })) << ReadFile(root_ / "devcp.err");
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // test starts the node.
    std::ofstream(root_ / "configs/api_index.yaml")
        << "rpc.endpoints: [http://127.0.0.1:" << devcp_port << "]\nnodeId: \"" << kNodeId
        << "\"\nsecret: \"" << kSecret << "\"\n";
  }
  void TearDown() override {
    // A node_ of 0 means that no node is running. kill with pid 0 would signal the test's own
    // process group.
    if (node_ > 0) {
      ::kill(node_, SIGTERM);
      test_support::WaitExit(node_);
    }
    ::kill(devcp_, SIGTERM);
    test_support::WaitExit(devcp_);
  }

  // The pid is kept for TearDown. A second call overwrites it, so the earlier node must have been
  // waited for by then.
  pid_t StartNode() {
    node_ = test_support::SpawnChild(
        {exe_},
        test_support::CleanEnv({"TMPDIR=" + root_.path(), "TARSK_LINK_PREFIX=" + root_.path()}),
        root_ / "node.out", root_ / "node.err");
    return node_;
  }
  // A failed ASSERT here returns from this helper only; the calling test goes on, marked as
  // failed.
  void Security(const std::string& text) {
    ASSERT_TRUE(test_support::WriteFile(root_ / "configs/security.yaml", text));
  }
  // tarsk-edge against the node: `options`, then the subcommand `call`.
  test_support::ToolRun Edge(const std::vector<std::string>& options,
                             const std::vector<std::string>& call) {
    // The timeout bounds a call to a node that is not up yet, so that a caller can retry it.
    std::vector<std::string> argv = {TARSK_EDGE_EXE, "-t", "127.0.0.1:" + std::to_string(port_),
                                     "--timeout-ms", "3000"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), call.begin(), call.end());
    return test_support::RunTool(argv, root_.path());
  }
  // Gives the CA and the certificate pair of `who`: "node-1" becomes certs/node-1.pem and
  // certs/node-1-key.pem.
  std::vector<std::string> As(const std::string& who) {
    return {"--tls-ca", root_ / "certs/ca.pem",
            "--cert",   root_ / ("certs/" + who + ".pem"),
            "--key",    root_ / ("certs/" + who + "-key.pem")};
  }
  std::string RunLog() { return ReadFile(root_ / "logs/run.log"); }

  test_support::TempDir root_;
  // Initialised from root_, so it must stay declared after it.
  const std::string exe_ = root_ / "bin/tarsk-index";
  int port_ = 0;
  pid_t devcp_ = 0, node_ = 0;
};

TEST_F(NodeSecurityTest, ABadSettingEndsTheStartAndNothingListens) {
  const std::string file = root_ / "configs/security.yaml";
  struct Case {
    // `line` ends at a colon: the reason that follows it is left open. In the first case the
    // relative file name is expected resolved under the root.
    std::string text, line;
  } cases[] = {
      {"tls.certFile: certs/none.pem\ntls.keyFile: certs/none-key.pem\n",
       "[NODE]security settings: " + file + ": 'tls.certFile': cannot read " +
           root_.Sub("certs/none.pem") + ": "},
      {"allow: [10.0.0.0/40]\n",
       "[NODE]security settings: " + file + ": invalid 'allow' entry '10.0.0.0/40': "},
      {"limits.callsPerSecondPerAddress: -1\n",
       "[NODE]security settings: " + file + ": invalid 'limits.callsPerSecondPerAddress': "},
  };
  for (const Case& c : cases) {
    Security(c.text);
    // A message left by the previous case could otherwise satisfy the checks below. Removing a
    // file that does not exist is no error, which covers the first case.
    fs::remove(root_ / "logs/run.log");
    const pid_t pid = StartNode();
    EXPECT_EQ(test_support::WaitExit(pid), 0) << c.text;  // as every start failure
    // The process has been reaped, so TearDown must not signal its pid, which the system may give
    // to another process.
    node_ = 0;
    EXPECT_NE(RunLog().find(c.line), std::string::npos) << RunLog();
    // Both streams are joined, so the message may appear on either one.
    const std::string console = ReadFile(root_ / "node.out") + ReadFile(root_ / "node.err");
    EXPECT_NE(console.find(c.line), std::string::npos) << console;
    EXPECT_EQ(RunLog().find("[SERVER]listening"), std::string::npos) << RunLog();
  }
  // Nothing was left bound either.
  test_support::Listener port("0.0.0.0", port_);
  EXPECT_TRUE(port.ok());
}

TEST_F(NodeSecurityTest, TheEdgeToolCallsATlsNodeWithItsCertificate) {
  // Only node 1 gets an edge certificate; node 2 is registered below with the admin one.
  ASSERT_EQ(MakeCerts(root_ / "certs", {"1"}), "");
  // Relative names are taken under the root.
  Security(
      "tls.certFile: certs/server.pem\ntls.keyFile: certs/server-key.pem\n"
      "tls.clientCAFile: certs/ca.pem\nidentity.bindNodeIds: true\n");
  StartNode();
  const std::vector<std::string> reg1 = {"register", "-n", "1", "-g", "7"};
  test_support::ToolRun run;
  // Calls fail until the node listens, so the registration is repeated. `run` keeps the last
  // attempt for the checks that follow.
  ASSERT_TRUE(WaitUntil([&] { return (run = Edge(As("node-1"), reg1)).status == 0; },
                        std::chrono::seconds(30)))
      << run.out << run.err << RunLog();
  EXPECT_EQ(run.out, "registered node 1 in group 7\n");
  EXPECT_NE(RunLog().find("[SERVER]security: tls with client certificates, node ids bound to "
                          "certificates"),
            std::string::npos);

  // The cases run in order against one node, so the first write comes before the calls on the same
  // key. In the expected texts, code 7 is gRPC's PERMISSION_DENIED and code 14 its UNAVAILABLE,
  // which is what a failed handshake looks like to the caller.
  struct Case {
    std::vector<std::string> who, call;
    int status;
    std::string out;  // its start
  } cases[] = {
      {As("node-1"), {"write", "-n", "1", "-k", "5f2b9c"}, 0, "written: node 1 holds '5f2b9c'"},
      {As("node-1"),
       {"delete", "-n", "2", "-k", "5f2b9c"},
       1,
       "error: code 7: refused by 'identity.bindNodeIds': the client certificate does not name "
       "node id 2\n"},
      {As("node-1"), {"read", "-n", "1", "-g", "7", "-k", "5f2b9c"}, 0, "not found\n"},
      {As("admin"), {"register", "-n", "2", "-g", "7"}, 0, "registered node 2 in group 7\n"},
      {{}, {"read", "-n", "1", "-k", "5f2b9c"}, 1, "error: code 14: "},  // plaintext
      {{"--tls-ca", root_ / "certs/ca.pem"},
       {"read", "-n", "1", "-k", "5f2b9c"},
       1,
       "error: code 14: "},  // no client certificate
      {As("node-1") + std::vector<std::string>{"--tls-server-name", "localhost"},
       {"delete", "-n", "1", "-k", "5f2b9c"},
       0,
       "deleted: node 1"},  // a name it holds
      {As("node-1") + std::vector<std::string>{"--tls-server-name", "other.example"},
       {"delete", "-n", "1", "-k", "5f2b9c"},
       1,
       "error: code 14: "},  // one it does not
  };
  for (const Case& c : cases) {
    run = Edge(c.who, c.call);
    EXPECT_EQ(run.status, c.status) << c.call[0] << ": " << run.out << run.err;
    // Only the start is compared, because the text after "code 14: " comes from the transport.
    EXPECT_TRUE(run.out.starts_with(c.out)) << run.out << run.err;
  }
}

// The benchmark's TLS comparison in brief: it exits 0 only when every call
// succeeded, over TLS with client certificates and bound node ids too.
TEST(BenchTlsTest, ComparesTheNodeInPlaintextAndOverTls) {
  test_support::TempDir dir;
  ASSERT_EQ(MakeCerts(dir / "certs", {}), "");
  test_support::ToolRun run = test_support::RunTool(
      {TARSK_BENCH_EXE, "--serve", dir / "serve", "--compare-tls", "1", "--certs", dir / "certs",
       "-m", "mixed", "-c", "4", "-d", "0.3", "--warmup", "0.1"},
      dir.path(), std::chrono::seconds(120));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The leading newline ties each label to the start of an output line.
  EXPECT_NE(run.out.find("\ntls / plaintext: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\ntls+client certs / plaintext: "), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tarsk::guard
