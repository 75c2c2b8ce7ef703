// The node's side of the control-plane link against a tarsk-devcp process:
// configuration fetch, a status report, monitor values and a log upload arrive
// with valid tokens and the fields the node fixes; a wrong secret is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "configs/api_config.h"
#include "configs/index_node_config.h"
#include "consts/consts.h"
#include "events/events.h"
#include "exec/run.h"
#include "monitor/value_queue.h"
#include "nodes/node_status_executor.h"
#include "pb/models/model_node_log.pb.h"
#include "remotelogs/upload.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_utils.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace tarsk {
namespace {

using Json = nlohmann::ordered_json;
using test_support::WaitUntil;

// The child process and the node's settings both take these two values, so their tokens match. The
// secret is also searched for in the tool's output at the end.
constexpr const char* kNodeId = "node-e2e";
constexpr const char* kSecret = "e2e-secret-never-printed";

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// tarsk-devcp as a child process with its stdout on a pipe.
class DevControlPlane {
 public:
  // Starts the child with port 0, so the system picks a free port that Port() later reads from the
  // child's output. The secret is passed in the environment, not among the arguments.
  explicit DevControlPlane(const std::string& out_file) {
    int fds[2];
    // Close-on-exec: the child keeps only the write end, as its stdout.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    base::Result<pid_t> pid = exec::Spawn(
        {TARSK_DEVCP_BINARY, "--node-id", kNodeId, "--port", "0", "--config-id", "77",
         "--config-port", "8123", "--config-ip", "10.0.0.9", "--out", out_file},
        {.stdin_fd = exec::kInherit,
         .stdout_fd = fds[1],
         .stderr_fd = exec::kInherit,
         .extra_env = {std::string("TARSK_DEVCP_SECRET=") + kSecret}});
    // The parent's copy of the write end is closed whether or not the spawn worked; while it
    // stayed open, the pipe could never report end of file.
    close(fds[1]);
    if (!pid.ok()) {
      // A constructor that throws gets no destructor call, so the read end has to be closed here.
      close(fds[0]);
      throw std::runtime_error("spawn tarsk-devcp: " + pid.error().message());
    }
    pid_ = *pid;
    stdout_fd_ = fds[0];
    // Lets Stdout() take what is there and return instead of blocking until the child writes more.
    fcntl(stdout_fd_, F_SETFL, O_NONBLOCK);
  }

  ~DevControlPlane() {
    // Terminate() sets pid_ to 0 once the child is reaped. Without this test, kill(0, SIGKILL)
    // would hit the test's own process group.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)exec::Wait(pid_);  // killed: its status says nothing
    }
    close(stdout_fd_);
  }

  // Everything the child wrote to stdout so far.
  const std::string& Stdout() {
    // The loop ends on 0 at end of file and on -1 when the pipe is empty for now. Text gathers in
    // stdout_, so each call returns the full output so far.
    char buf[4096];
    ssize_t n;
    while ((n = read(stdout_fd_, buf, sizeof buf)) > 0) stdout_.append(buf, static_cast<size_t>(n));
    return stdout_;
  }

  // The port of the "listening 127.0.0.1:PORT" line, 0 if it does not come.
  int Port() {
    const std::string prefix = "listening 127.0.0.1:";
    // Waiting for the newline keeps a half-written port number from being read.
    if (!WaitUntil([&] { return Stdout().find('\n') != std::string::npos; })) return 0;
    if (stdout_.rfind(prefix, 0) != 0) return 0;
    return std::stoi(stdout_.substr(prefix.size()));
  }

  // SIGTERM and the exit status, -1 if it does not end.
  int Terminate() {
    kill(pid_, SIGTERM);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it is reaped, so this
    // polls. If time runs out, pid_ stays set and the destructor kills the child.
    bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    pid_ = 0;
    // Death by a signal also gives -1, so a result of 0 means that the child handled SIGTERM and
    // exited by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  int stdout_fd_ = -1;
  std::string stdout_;
};

// Reads the whole file anew on each call, as the child may still be appending. Parsing without
// exceptions turns a half-written last line into a discarded value, which is skipped and found
// complete by a later call.
std::vector<Json> ReadLines(const std::string& path, const std::string& kind) {
  std::vector<Json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded() && j["kind"] == kind) out.push_back(j);
  }
  return out;
}

// Leaves the node id and the other fields unset; the test later expects id 77 in the uploaded
// record, so that is filled in on the way.
pb::NodeLog Record(const std::string& tag, const std::string& description,
                   const std::string& level) {
  pb::NodeLog log;
  log.set_role("index");
  log.set_tag(tag);
  log.set_description(description);
  log.set_level(level);
  log.set_createdat(UnixNow());
  return log;
}

TEST(DevControlPlaneTest, NodeLinkEndToEnd) {
  test_support::TempDir dir;
  const std::string out = dir.File("received.jsonl");
  DevControlPlane plane(out);
  const int port = plane.Port();
  ASSERT_GT(port, 0) << plane.Stdout();

  configs::APIConfig api;
  api.RPCEndpoints = {"http://127.0.0.1:" + std::to_string(port)};
  api.NodeId = kNodeId;
  api.Secret = kSecret;
  // SharedRPC() takes no settings, so the file and the config directory must be in place before
  // its first call.
  ASSERT_TRUE(api.WriteFile(dir.File("api_index.yaml")).ok());
  configs::SetConfigDir(dir.path());
  consts::IsMain = true;
  // Has to precede the start event raised below, which sets off the monitor values.
  monitor::SubscribeStart();
  // Taken before the first request; together with "end" it bounds the timestamps of the tokens.
  const int64_t start = UnixNow();

  // Node start: fetch the configuration, keep it, raise "start".
  auto client = rpc::SharedRPC();
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto config = rpc::FindCurrentIndexNodeConfig(**client);
  ASSERT_TRUE(config.ok()) << config.error().message();
  // These are the values given to the child on its command line.
  EXPECT_EQ(*config, (configs::IndexNodeConfig{77, true, {"10.0.0.9"}, 8123}));
  configs::SetCurrentIndexNodeConfig(*config);
  events::Notify(events::kStart);

  // One status cycle on this machine, and one upload.
  nodes::NodeStatusExecutor executor;
  executor.Update();
  std::vector<pb::NodeLog> queued = {Record("NODE", "starting ...", "info"),
                                     Record("NODE_STATUS", "rpc failed", "error")};
  // The exchange hands over both records and leaves the queue empty, so a further call returns
  // nothing and no record is sent twice.
  remotelogs::DrainFn drain = [&](size_t) { return std::exchange(queued, {}); };
  ASSERT_TRUE(remotelogs::UploadLogs(drain, rpc::SharedRPC).ok());

  // A node with the wrong secret is refused.
  configs::APIConfig wrong = api;
  wrong.Secret = "not-the-secret";
  auto wrong_client = rpc::RPCClient::New(wrong);
  ASSERT_TRUE(wrong_client.ok());
  EXPECT_EQ(rpc::StatusCode(rpc::FindCurrentIndexNodeConfig(**wrong_client).error()),
            rpc::kCodePermissionDenied);

  // The monitor values arrive on their own time, so the test polls for all three before it reads
  // the output.
  ASSERT_TRUE(WaitUntil([&] { return ReadLines(out, "value").size() == 3; }));
  const int64_t end = UnixNow();
  auto valid_caller = [&](const Json& line) {
    const Json& caller = line["caller"];
    int64_t t = caller["tokenTimestamp"].get<int64_t>();
    return caller["nodeId"] == kNodeId && t >= start && t <= end;
  };

  // The refused request is logged as "denied" and must not add a second "config" line.
  ASSERT_EQ(ReadLines(out, "config").size(), 1u);
  EXPECT_EQ(ReadLines(out, "denied").size(), 1u);

  auto statuses = ReadLines(out, "status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_TRUE(valid_caller(statuses[0]));
  EXPECT_EQ(statuses[0]["indexNodeId"], 77);
  const Json& status = statuses[0]["status"];
  ASSERT_TRUE(status.is_object());
  // Only fields with the same value on every run are listed; those that depend on the machine get
  // looser checks below.
  const Json fixed = Json::parse(R"({
      "buildVersion": "1.0.1", "buildVersionCode": 16777472, "configVersion": 0,
      "os": "linux", "arch": "amd64", "hostIP": "", "diskWritingSpeedMB": 0,
      "connectionCount": 0, "apiSuccessPercent": 100, "apiAvgCostSeconds": 0,
      "trafficInBytes": 0, "trafficOutBytes": 0, "cacheTotalDiskSize": 0,
      "cacheTotalMemorySize": 0, "localFirewallName": "", "isActive": true})");
  for (const auto& [key, value] : fixed.items()) {
    ASSERT_TRUE(status.contains(key)) << key;
    EXPECT_EQ(status[key], value) << key;
  }
  // The count catches added or dropped keys that the loop above would miss.
  EXPECT_EQ(status.size(), 33u);
  // ordered_json keeps keys in the order received, so the first and last keys show the order on
  // the wire; plain json would sort them.
  EXPECT_EQ(status.begin().key(), "buildVersion");
  EXPECT_EQ(std::prev(status.end()).key(), "error");
  EXPECT_EQ(status["updatedAt"], status["timestamp"]);
  EXPECT_GE(status["updatedAt"].get<int64_t>(), start);
  EXPECT_GT(status["memoryTotal"].get<uint64_t>(), 0u);
  EXPECT_NE(status["exePath"], "");

  auto values = ReadLines(out, "value");
  std::vector<std::string> items;
  for (const Json& v : values) {
    EXPECT_TRUE(valid_caller(v));
    items.push_back(v["item"]);
  }
  EXPECT_EQ(items, (std::vector<std::string>{"cpu", "memory", "load"}));

  auto logs = ReadLines(out, "log");
  ASSERT_EQ(logs.size(), 2u);
  for (const Json& log : logs) {
    EXPECT_TRUE(valid_caller(log));
    const Json& r = log["record"];
    EXPECT_EQ(r["role"], "index");
    EXPECT_EQ(r["nodeId"], 77);
    // Fields that Record() left unset count as well: zeros, false and empty strings must be sent,
    // not omitted.
    EXPECT_EQ(r.size(), 14u);
    // Both records carry batch 1, so they went up in a single upload.
    EXPECT_EQ(log["batch"], 1);
    for (const char* zero : {"id", "count", "serverId", "originId"}) EXPECT_EQ(r[zero], 0) << zero;
    for (const char* no : {"isFixed", "isRead"}) EXPECT_EQ(r[no], false) << no;
    EXPECT_EQ(r["paramsJSON"], "");
    EXPECT_EQ(r["type"], "");
  }
  EXPECT_EQ(logs[0]["record"]["tag"], "NODE");
  EXPECT_EQ(logs[0]["record"]["description"], "starting ...");
  EXPECT_EQ(logs[1]["record"]["level"], "error");

  events::Notify(events::kQuit);
  EXPECT_EQ(plane.Terminate(), 0);
  // The secret appears in neither of the tool's outputs.
  std::ifstream file(out);
  std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written.find(kSecret), std::string::npos);
  // The read end is still open after the child has exited, so this also collects its last output.
  EXPECT_EQ(plane.Stdout().find(kSecret), std::string::npos);
  // The flag is global to the process, so it is put back for tests that run later.
  consts::IsMain = false;
}

}  // namespace
}  // namespace tarsk
