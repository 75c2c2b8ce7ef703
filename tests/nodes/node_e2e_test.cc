// The built node, run from a temporary root next to a tarsk-devcp process,
// the way an operator runs it: control socket, service commands, signals,
// restarts and start-up failures.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <fstream>
#include <string>

#include "consts/consts.h"
#include "nodes/sock.h"
#include "service_index.grpc.pb.h"
#include "test_support/child_process.h"
#include "test_support/http_get.h"
#include "test_support/listener.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace tarsk::nodes {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::WaitUntil;

constexpr char kNodeId[] = "e2e-node";
constexpr char kSecret[] = "e2e-secret";
constexpr uid_t kNobody = 65534;

class NodeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(root_.path(), fs::perms(0755));
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "configs");
    fs::create_directories(root_ / "usr/bin");
    fs::create_directories(root_ / "var/log");
    fs::copy_file(TARSK_INDEX_EXE, exe_);
    fs::permissions(exe_, fs::perms(0755));
    index_port_ = test_support::FreePort();
  }
  void TearDown() override {
    for (pid_t pid : nodes_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (devcp_ > 0) {
      ::kill(devcp_, SIGTERM);
      test_support::WaitExit(devcp_);
    }
  }

  // Starts tarsk-devcp and points configs/api_index.yaml at it.
  void StartControlPlane(std::vector<std::string> extra_args = {}) {
    std::vector<std::string> argv = {TARSK_DEVCP_EXE, "--node-id", kNodeId, "--port", "0",
                                     "--config-id", "5", "--config-port",
                                     std::to_string(index_port_)};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    const std::string out = root_ / "devcp.out";
    devcp_ = test_support::SpawnChild(
        argv, test_support::CleanEnv({std::string("TARSK_DEVCP_SECRET=") + kSecret}), out,
        root_ / "devcp.err");
    int port = 0;
    ASSERT_TRUE(WaitUntil([&] {
      const std::string text = ReadFile(out);
      const std::string prefix = "listening 127.0.0.1:";
      if (text.rfind(prefix, 0) != 0 || text.find('\n') == std::string::npos) return false;
      port = std::stoi(text.substr(prefix.size()));
      return true;
    })) << ReadFile(root_ / "devcp.err");
    WriteConfig("http://127.0.0.1:" + std::to_string(port));
  }
  void WriteConfig(const std::string& endpoint) {
    std::ofstream(root_ / "configs/api_index.yaml")
        << "rpc.endpoints: [" << endpoint << "]\nnodeId: \"" << kNodeId << "\"\nsecret: \""
        << kSecret << "\"\n";
  }

  std::vector<std::string> Env() {
    return test_support::CleanEnv({"TMPDIR=" + root_.path(), "TARSK_LINK_PREFIX=" + root_.path()});
  }
  // Runs the node in the foreground (no command word).
  pid_t StartNode() {
    pid_t pid = test_support::SpawnChild({exe_}, Env(), root_ / "node.out", root_ / "node.err");
    nodes_.push_back(pid);
    return pid;
  }
  // Runs a command to its end; its standard output, or "exit N" when it fails.
  std::string Command(std::vector<std::string> words, std::optional<uid_t> uid = std::nullopt) {
    words.insert(words.begin(), exe_);
    const std::string out = root_ / "command.out";
    fs::remove(out);
    pid_t pid = test_support::SpawnChild(words, Env(), out, root_ / "command.err", uid);
    std::optional<int> status = test_support::WaitExit(pid);
    if (status != 0) return "exit " + std::to_string(status.value_or(-1));
    return ReadFile(out);
  }
  std::string SockPath() const { return root_ / "tarsk-index.sock"; }
  // The node's answer to "pid", 0 when none.
  int64_t PidOverSocket() {
    auto sock = Sock::AtPath(SockPath());
    auto reply = sock->SendTimeout({.Code = "pid"}, absl::Seconds(1));
    if (!reply.ok() || !reply->Params.is_object()) return 0;
    return reply->Params.value("pid", int64_t{0});
  }
  bool WaitServing(pid_t pid) {
    return WaitUntil([&] { return PidOverSocket() == pid; }, std::chrono::seconds(20)) &&
           WaitUntil([&] { return Register(99, 0, "127.0.0.1").ok(); }, std::chrono::seconds(20));
  }
  std::string RunLog() { return ReadFile(root_ / "logs/run.log"); }

  std::unique_ptr<index_pb::IndexService::Stub> Stub() {
    return index_pb::IndexService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(index_port_), grpc::InsecureChannelCredentials()));
  }
  grpc::Status Register(uint64_t id, uint64_t group, const std::string& ip) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    index_pb::RegisterNodeRequest req;
    req.set_nodeid(id);
    req.set_nodegroupid(group);
    req.set_nodeip(ip);
    index_pb::RegisterNodeResponse resp;
    return Stub()->registerNode(&ctx, req, &resp);
  }
  grpc::Status Write(uint64_t id, const std::string& hash) {
    grpc::ClientContext ctx;
    index_pb::WriteKeyRequest req;
    req.set_nodeid(id);
    req.set_hash(hash);
    req.set_expiresat(static_cast<uint64_t>(std::time(nullptr)) + 3600);
    index_pb::WriteKeyResponse resp;
    return Stub()->writeKey(&ctx, req, &resp);
  }
  std::string Read(uint64_t id, uint64_t group, const std::string& hash) {
    grpc::ClientContext ctx;
    index_pb::ReadKeyRequest req;
    req.set_nodeid(id);
    req.set_nodegroupid(group);
    req.set_hash(hash);
    index_pb::ReadKeyResponse resp;
    grpc::Status s = Stub()->readKey(&ctx, req, &resp);
    return s.ok() && resp.isok() ? resp.nodeip() : "";
  }

  test_support::TempDir root_;
  const std::string exe_ = root_ / "bin/tarsk-index";
  int index_port_ = 0;
  pid_t devcp_ = 0;
  std::vector<pid_t> nodes_;
};

TEST_F(NodeE2ETest, ControlSocketAndServiceCommands) {
  StartControlPlane();
  const pid_t pid = StartNode();
  ASSERT_TRUE(WaitServing(pid)) << RunLog() << ReadFile(root_ / "node.err");
  const std::string pid_text = std::to_string(pid);

  auto info = Sock::AtPath(SockPath())->SendTimeout({.Code = "info"}, absl::Seconds(2));
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Code, "info");
  EXPECT_EQ(info->Params.value("version", ""), "1.0.1");
  EXPECT_EQ(info->Params.value("path", ""), exe_);
  EXPECT_EQ(info->Params.value("pid", 0), pid);
  EXPECT_EQ((fs::status(SockPath()).permissions() & fs::perms::all), fs::perms(0600));

  // A second node refuses to start, and ends with status 0.
  const size_t log_before = RunLog().size();
  const pid_t second = test_support::SpawnChild({exe_}, Env(), root_ / "second.out",
                                                root_ / "second.err");
  EXPECT_EQ(test_support::WaitExit(second), 0);
  EXPECT_NE(RunLog().find("[NODE]error: the process is already running, pid: " + pid_text,
                          log_before),
            std::string::npos)
      << RunLog();

  EXPECT_EQ(Command({"status"}), "Tembrel-Index is running, pid: " + pid_text + "\n");
  const std::string gc = Command({"gc"});
  EXPECT_TRUE(gc.starts_with("ok, cost: ")) << gc;
  EXPECT_FALSE(gc.ends_with("\n"));
  // Another local user cannot reach the node's socket, and is told so.
  EXPECT_EQ(Command({"status"}, kNobody),
            "Tembrel-Index status unknown: dial unix " + SockPath() +
                ": connect: permission denied (run it as root or as the node's user)\n");

  EXPECT_EQ(Command({"stop"}), "Tembrel-Index stopped ok, pid: " + pid_text + "\n");
  EXPECT_EQ(test_support::WaitExit(pid), 0);
  nodes_.clear();
  EXPECT_FALSE(fs::exists(SockPath()));
  EXPECT_EQ(Command({"status"}), "Tembrel-Index not started yet\n");
  EXPECT_EQ(Command({"stop"}), "Tembrel-Index not started yet\n");
}

TEST_F(NodeE2ETest, SigtermSavesTheRegistryAndKeysOutliveARestart) {
  test_support::Listener http("127.0.0.2", 80), https("127.0.0.2", 443);
  ASSERT_TRUE(http.ok() && https.ok()) << "binding 127.0.0.2:80/443 needs root";
  StartControlPlane();
  pid_t pid = StartNode();
  ASSERT_TRUE(WaitServing(pid)) << RunLog();
  ASSERT_TRUE(Register(7, 1, "127.0.0.2").ok());
  ASSERT_TRUE(Write(7, "object-1").ok());
  ASSERT_TRUE(WaitUntil([&] { return Read(8, 1, "object-1") == "127.0.0.2"; }));

  ::kill(pid, SIGTERM);
  EXPECT_EQ(test_support::WaitExit(pid), 0);
  nodes_.clear();
  EXPECT_NE(ReadFile(root_ / "data/node-status.cache")
                .find("\"7\":{\"id\":7,\"nodeGroupId\":1,\"ip\":\"127.0.0.2\",\"isOk\":true"),
            std::string::npos);

  pid = StartNode();
  ASSERT_TRUE(WaitServing(pid)) << RunLog();
  EXPECT_EQ(Read(8, 1, "object-1"), "127.0.0.2");  // registry and key both came back
  ::kill(pid, SIGINT);
  EXPECT_EQ(test_support::WaitExit(pid), 0);
  nodes_.clear();
}

// Every write the node acknowledged before a stop is there after the
// restart, however short the time between the last write and the stop, for
// the stop command and for a signal alike: the queue reaches the store before
// it closes.
TEST_F(NodeE2ETest, AStopKeepsEveryAcknowledgedWrite) {
  // An address of its own: tests run in parallel, and others hold 127.0.0.2.
  test_support::Listener http("127.0.0.27", 80), https("127.0.0.27", 443);
  ASSERT_TRUE(http.ok() && https.ok()) << "binding 127.0.0.27:80/443 needs root";
  StartControlPlane();
  constexpr int kBatches = 20, kBatch = 500;
  for (const std::string how : {"stop", "SIGTERM"}) {
    SCOPED_TRACE(how);
    pid_t pid = StartNode();
    ASSERT_TRUE(WaitServing(pid)) << RunLog();
    ASSERT_TRUE(Register(7, 1, "127.0.0.27").ok());
    auto stub = Stub();
    const uint64_t expires = static_cast<uint64_t>(std::time(nullptr)) + 3600;
    for (int b = 0; b < kBatches; ++b) {
      index_pb::WriteKeysRequest req;
      for (int i = 0; i < kBatch; ++i) {
        index_pb::WriteKeyRequest* one = req.add_requests();
        one->set_nodeid(7);
        one->set_hash(how + "-" + std::to_string(b * kBatch + i));
        one->set_expiresat(expires);
      }
      grpc::ClientContext ctx;
      index_pb::WriteKeysResponse resp;
      ASSERT_TRUE(stub->writeKeys(&ctx, req, &resp).ok());
    }
    if (how == "stop") {
      EXPECT_EQ(Command({"stop"}), "Tembrel-Index stopped ok, pid: " + std::to_string(pid) + "\n");
    } else {
      ::kill(pid, SIGTERM);
    }
    EXPECT_EQ(test_support::WaitExit(pid), 0);
    nodes_.clear();

    pid = StartNode();
    ASSERT_TRUE(WaitServing(pid)) << RunLog();
    int found = 0;
    for (int i = 0; i < kBatches * kBatch; ++i) {
      grpc::ClientContext ctx;
      index_pb::ReadKeyRequest req;
      req.set_nodeid(8);
      req.set_nodegroupid(1);
      req.set_hash(how + "-" + std::to_string(i));
      index_pb::ReadKeyResponse resp;
      found += stub->readKey(&ctx, req, &resp).ok() && resp.isok();
    }
    EXPECT_EQ(found, kBatches * kBatch);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(test_support::WaitExit(pid), 0);
    nodes_.clear();
  }
}

TEST_F(NodeE2ETest, ForegroundNodeWritesItsRunLogAndProbesTheDisk) {
  StartControlPlane();
  const pid_t pid = StartNode();
  ASSERT_TRUE(WaitServing(pid)) << RunLog();
  const char kStartLine[] = R"((?m)^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[NODE\]starting \.\.\.$)";
  EXPECT_TRUE(RE2::PartialMatch(RunLog(), kStartLine)) << RunLog();
  std::string cache;
  EXPECT_TRUE(WaitUntil(
      [&] {
        cache = ReadFile(root_ / "data/disk.speed.json");
        return RE2::FullMatch(cache, R"(\{"speed":[1-4],"speedMB":\d+,"countTests":1\})");
      },
      std::chrono::seconds(60)))
      << cache;
  // In the foreground the run log is echoed to the console.
  EXPECT_NE(ReadFile(root_ / "node.err").find("[NODE]starting ..."), std::string::npos);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(test_support::WaitExit(pid), 0);
  nodes_.clear();
}

TEST_F(NodeE2ETest, StartRunsTheNodeInTheBackground) {
  StartControlPlane();
  const std::string started = Command({"start"});
  ASSERT_TRUE(started.starts_with("Tembrel-Index started ok, pid: ")) << started;
  const pid_t pid = std::stoi(started.substr(started.rfind(' ') + 1));
  nodes_.push_back(pid);  // killed by TearDown should the test fail before it stops
  ASSERT_TRUE(WaitUntil([&] { return PidOverSocket() == pid; }, std::chrono::seconds(20)))
      << RunLog();
  EXPECT_EQ(fs::read_symlink(root_ / "usr/bin/tarsk-index"), exe_);
  EXPECT_EQ(fs::read_symlink(root_ / "var/log/tarsk-index.log"),
            root_.path() + "/logs/run.log");
  EXPECT_EQ(Command({"start"}), "Tembrel-Index already started, pid: " + std::to_string(pid) + "\n");
  EXPECT_EQ(Command({"stop"}), "Tembrel-Index stopped ok, pid: " + std::to_string(pid) + "\n");
  EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0; }));
  nodes_.clear();
  EXPECT_NE(RunLog().find("[NODE]starting ..."), std::string::npos);
}

TEST_F(NodeE2ETest, StartUpFailuresEndWithStatusZero) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"unreachable control plane",
       [&] { WriteConfig("http://127.0.0.1:" + std::to_string(test_support::FreePort())); },
       "[NODE]load config failed: "},
      {"empty configJSON", [&] { StartControlPlane({"--empty-config"}); },
       "[NODE]load config failed: invalid 'configJSON'"},
      {"no configuration file", [&] { fs::remove(root_ / "configs/api_index.yaml"); },
       "[NODE]load config failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (devcp_ > 0) {
      ::kill(devcp_, SIGTERM);
      test_support::WaitExit(devcp_);
      devcp_ = 0;
    }
    c.arrange();
    fs::remove(root_ / "logs/run.log");
    const pid_t pid = StartNode();
    EXPECT_EQ(test_support::WaitExit(pid, std::chrono::seconds(40)), 0);
    nodes_.clear();
    EXPECT_NE(RunLog().find(c.want), std::string::npos) << RunLog();
  }
}

// A node meant to share a Redis Cluster does not start without it, and does
// not fall back to a store of its own: it names every seed with its reason.
TEST_F(NodeE2ETest, SharedStoreProblemsStopTheStart) {
  StartControlPlane();
  const std::string a = "127.0.0.1:" + std::to_string(test_support::FreePort());
  const std::string b = "127.0.0.1:" + std::to_string(test_support::FreePort());
  struct Case {
    std::string store_yaml;
    std::vector<std::string> want;
  } cases[] = {
      {"backend: redis-cluster\nredis.addrs: [\"" + a + "\", \"" + b + "\"]\nredis.timeout: 1\n",
       {"[NODE]key store: redis-cluster: no seed answered: ", a + ": ", b + ": "}},
      {"backend: redis\n",
       {"[NODE]store settings: " + (root_ / "configs/store.yaml") + ": invalid 'backend'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store_yaml);
    std::ofstream(root_ / "configs/store.yaml", std::ios::trunc) << c.store_yaml;
    fs::remove(root_ / "logs/run.log");
    const pid_t pid = StartNode();
    EXPECT_EQ(test_support::WaitExit(pid, std::chrono::seconds(40)), 0);
    nodes_.clear();
    for (const std::string& want : c.want) {
      EXPECT_NE(RunLog().find(want), std::string::npos) << want << "\n" << RunLog();
    }
    EXPECT_FALSE(fs::exists(root_ / "data/keys0.store"));
  }
}

// A key given twice or unknown in a settings file whose bad values the node
// otherwise shrugs off (store.yaml's outside the backend, metrics.yaml's)
// still ends the start, naming the file and the key.
TEST_F(NodeE2ETest, AKeyGivenTwiceOrUnknownStopsTheStart) {
  StartControlPlane();
  struct Case {
    std::string file, text, want;
  } cases[] = {
      {"store.yaml", "queue.maxMiB: 64\nlocal.holderCacheMB: 0\n",
       "[NODE]store settings: " + (root_ / "configs/store.yaml") +
           ": unknown key 'local.holderCacheMB'"},
      {"metrics.yaml", "metrics.listen: off\nmetrics.listen: \"127.0.0.1:0\"\n",
       "[NODE]metrics settings: " + (root_ / "configs/metrics.yaml") +
           ": key 'metrics.listen' is given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove(root_ / "configs/store.yaml");
    fs::remove(root_ / "configs/metrics.yaml");
    std::ofstream(root_ / ("configs/" + c.file)) << c.text;
    fs::remove(root_ / "logs/run.log");
    const pid_t pid = StartNode();
    const std::optional<int> status = test_support::WaitExit(pid, std::chrono::seconds(40));
    EXPECT_EQ(status, 0);
    if (status.has_value()) nodes_.clear();  // else TearDown ends it
    EXPECT_NE(RunLog().find(c.want), std::string::npos) << RunLog();
    EXPECT_EQ(RunLog().find("[SERVER]listening"), std::string::npos) << RunLog();
  }
}

// Every file under `dir` (but the run log, which a refused node appends its
// reason to) with its size and modification time.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> Snapshot(const std::string& dir) {
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename() == "run.log") continue;
    files[entry.path().string()] = {entry.file_size(), entry.last_write_time()};
  }
  return files;
}

TEST_F(NodeE2ETest, ASecondNodeOnTheSameRootIsRefusedAtOnceWhateverItsTmpdir) {
  StartControlPlane();
  const pid_t first = StartNode();
  ASSERT_TRUE(WaitServing(first)) << RunLog();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(root_ / "data/disk.speed.json"); },
                        std::chrono::seconds(60)));
  const auto before = Snapshot(root_ / "data");
  const std::string other_tmp = root_ / "other-tmp";
  fs::create_directories(other_tmp);
  std::vector<std::string> env = test_support::CleanEnv({"TMPDIR=" + other_tmp});

  const pid_t second = test_support::SpawnChild({exe_}, env, root_ / "second.out",
                                                root_ / "second.err");
  // It would wait for the stores' locks for as long as the first node runs.
  EXPECT_EQ(test_support::WaitExit(second, std::chrono::seconds(5)), 0);
  EXPECT_NE(RunLog().find("[NODE]error: another node runs on root '" + root_.path() +
                          "', pid: " + std::to_string(first)),
            std::string::npos)
      << RunLog();
  EXPECT_EQ(Snapshot(root_ / "data"), before);
  EXPECT_TRUE(fs::is_empty(other_tmp));  // no socket, no disk probe file

  // `start` with that TMPDIR sees the node through the same lock.
  const std::string out = root_ / "start.out";
  pid_t start = test_support::SpawnChild({exe_, "start"}, env, out, root_ / "start.err");
  EXPECT_EQ(test_support::WaitExit(start), 0);
  EXPECT_EQ(ReadFile(out), "Tembrel-Index already started, pid: " + std::to_string(first) + "\n");

  // The same TMPDIR meets the node at its socket, as before.
  const pid_t third = StartNode();
  EXPECT_EQ(test_support::WaitExit(third, std::chrono::seconds(5)), 0);
  EXPECT_NE(RunLog().find("[NODE]error: the process is already running, pid: " +
                          std::to_string(first)),
            std::string::npos);
}

TEST_F(NodeE2ETest, StartTellsWhenTheNodeEndsAtStart) {
  test_support::Listener taken("0.0.0.0", index_port_);
  ASSERT_TRUE(taken.ok());
  StartControlPlane();
  const std::string started = Command({"start"});
  EXPECT_EQ(started, "Tembrel-Index start failed: the node ended at start: [NODE]listening server "
                     "failed: listen tcp :" + std::to_string(index_port_) +
                         ": bind: address already in use\n");
  // The control plane heard why, after the report made at start.
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFile(root_ / "devcp.out").find("\"isActive\":false") != std::string::npos;
  })) << ReadFile(root_ / "devcp.out");
  EXPECT_NE(ReadFile(root_ / "devcp.out").find("listening server failed: listen tcp"),
            std::string::npos);

  // In the foreground the failure is one line, without the library's dump.
  const pid_t pid = StartNode();
  EXPECT_EQ(test_support::WaitExit(pid), 0);
  nodes_.clear();
  const std::string err = ReadFile(root_ / "node.err");
  EXPECT_NE(err.find("[NODE]listening server failed: "), std::string::npos) << err;
  EXPECT_EQ(err.find("chttp2"), std::string::npos) << err;
  // Nothing of the node is left behind in TMPDIR.
  for (const auto& entry : fs::directory_iterator(root_.path())) {
    EXPECT_NE(entry.path().filename(), "tarsk-disk-writing-test.data");
    EXPECT_NE(entry.path().filename(), "tarsk-index.sock");
  }
}

// Anyone may bind a path in a shared directory first: the commands believe a
// listener only when root, their own user or the root's owner runs it, and
// say what is true when they cannot ask the node.
TEST_F(NodeE2ETest, CommandsBelieveOnlyAListenerOfTheNodesUserAndSayWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t squatter = ::fork();
  if (squatter == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", SockPath().c_str());
    // The listener's credentials are taken when it listens.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 8) != 0) {
      ::_exit(1);
    }
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  const std::string held = SockPath() + " is held by a process of another user (uid 65534, pid " +
                           std::to_string(squatter) + "), not by the node";
  EXPECT_EQ(Command({"status"}), "Tembrel-Index not started yet: " + held + "\n");
  EXPECT_EQ(Command({"start"}), "Tembrel-Index start failed: " + held + "\n");
  EXPECT_EQ(Command({"stop"}), "Tembrel-Index not started yet: " + held + "\n");
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);

  // A user who may not open the node's socket is told so, not that nothing
  // runs.
  StartControlPlane();
  const pid_t pid = StartNode();
  ASSERT_TRUE(WaitServing(pid)) << RunLog();
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_exec |
                                    fs::perms::others_exec);
  const std::string status = Command({"status"}, 65534);
  if (status == "exit 77") GTEST_SKIP() << "cannot switch to an ordinary user";
  EXPECT_EQ(status, "Tembrel-Index status unknown: dial unix " + SockPath() +
                        ": connect: permission denied (run it as root or as the node's user)\n");
}

TEST_F(NodeE2ETest, InfoTellsWhatTheNodeRunsWith) {
  EXPECT_EQ(Command({"info"}), "exit 1");  // nothing runs yet
  StartControlPlane();
  // Started as service managers start processes: 1,024 open files.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit inherited{.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max), .rlim_max = limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &inherited), 0);
  fs::permissions(root_ / "configs/api_index.yaml", fs::perms(0644));
  const pid_t pid = StartNode();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_TRUE(WaitServing(pid)) << RunLog();
  // The file with the secret is open to others: said once at the start.
  EXPECT_NE(RunLog().find("[NODE]" + root_.path() +
                          "/configs/api_index.yaml holds the node's secret and users other than "
                          "its owner may read it (mode 0644); chmod 600 it"),
            std::string::npos)
      << RunLog();
  // The node raised its own soft limit to the hard one.
  const std::string limits = ReadFile("/proc/" + std::to_string(pid) + "/limits");
  const std::string hard = std::to_string(limit.rlim_max);
  EXPECT_NE(limits.find("Max open files            " + hard + "                " + hard),
            std::string::npos)
      << limits;
  const std::string json = Command({"info", "--json"});
  const nlohmann::json info = nlohmann::json::parse(json, nullptr, false);
  ASSERT_TRUE(info.is_object()) << json;
  EXPECT_EQ(info["pid"], pid);
  EXPECT_EQ(info["version"], "1.0.1");
  EXPECT_EQ(info["state"], "serving");
  EXPECT_EQ(info["root"], root_.path());
  EXPECT_EQ(info["configFile"], root_.path() + "/configs/api_index.yaml");
  EXPECT_EQ(info["nodeId"], kNodeId);
  EXPECT_EQ(info["indexPort"], index_port_);
  EXPECT_EQ(info["endpoints"].size(), 1u);
  EXPECT_GE(info["uptimeSeconds"].get<int64_t>(), 0);
  EXPECT_EQ(info["registry"]["nodes"], 1);  // WaitServing registered one
  EXPECT_TRUE(info["store"].contains("liveDataBytes"));
  EXPECT_TRUE(info["connections"].contains("open"));
  EXPECT_GT(info["connections"]["limit"], 0);
  const std::string text = Command({"info"});
  EXPECT_NE(text.find("state         serving"), std::string::npos) << text;
  EXPECT_EQ(json.find(kSecret), std::string::npos);
  EXPECT_EQ(text.find(kSecret), std::string::npos);
}

TEST_F(NodeE2ETest, ASignalledNodeTakesItsSocketAlongAndSaysSo) {
  StartControlPlane();
  const pid_t pid = StartNode();
  ASSERT_TRUE(WaitServing(pid)) << RunLog();
  ASSERT_TRUE(fs::exists(SockPath()));
  ::kill(pid, SIGINT);
  EXPECT_EQ(test_support::WaitExit(pid), 0);
  nodes_.clear();
  EXPECT_FALSE(fs::exists(SockPath()));
  EXPECT_NE(ReadFile(root_ / "node.err").find("[NODE]stopping on SIGINT"), std::string::npos);
  EXPECT_EQ(Command({"gc"}).rfind("[ERROR]dial unix", 0), 0u);  // refused, not a stale file
}

// A background node's fatal signal leaves its cause, then the failing
// thread's stack, in logs/panic.log and on standard error, and still ends the
// node as it meant to.
TEST_F(NodeE2ETest, AFatalSignalLeavesItsReportInPanicLog) {
  StartControlPlane();
  std::vector<std::string> env = Env();
  env.push_back(std::string(consts::kEnvBackground) + "=on");
  const pid_t pid = test_support::SpawnChild({exe_}, env, root_ / "node.out", root_ / "node.err");
  nodes_.push_back(pid);
  ASSERT_TRUE(WaitServing(pid)) << RunLog();
  ::kill(pid, SIGSEGV);
  EXPECT_EQ(test_support::WaitExit(pid), 128 + SIGSEGV);
  nodes_.clear();
  const std::string head = "panic: Segmentation fault\n\n";
  for (const char* file : {"logs/panic.log", "node.err"}) {
    SCOPED_TRACE(file);
    const std::string text = ReadFile(root_ / file);
    const size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_GT(text.size(), at + head.size()) << "no stack";
  }
}

// One sample of a scrape, 0 when missing.
double Sample(const std::string& scrape, const std::string& series) {
  std::string value;
  if (!RE2::PartialMatch(scrape, "(?m)^" + RE2::QuoteMeta(series) + " (\\S+)$", &value)) return 0;
  return std::stod(value);
}

TEST_F(NodeE2ETest, MetricsAreScrapedOverHttpAndAPortClashCostsOnlyThem) {
  // A port of the system's choice, as the node's own setting says.
  std::ofstream(root_ / "configs/metrics.yaml") << "metrics.listen: \"127.0.0.1:0\"\n";
  StartControlPlane();
  pid_t pid = StartNode();
  ASSERT_TRUE(WaitServing(pid)) << RunLog();
  nlohmann::json info = nlohmann::json::parse(Command({"info", "--json"}), nullptr, false);
  const std::string address = info.value("metrics", "");
  ASSERT_TRUE(address.starts_with("127.0.0.1:")) << info.dump();
  const int port = std::stoi(address.substr(10));
  const std::string before = test_support::HttpGet(port, "/metrics");
  ASSERT_NE(before.find("200 OK"), std::string::npos) << before;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Write(99, "scraped-" + std::to_string(i)).ok());
  const std::string after = test_support::HttpGet(port, "/metrics");
  const std::string ok_writes = "tarsk_index_requests_total{method=\"writeKey\",code=\"OK\"}";
  EXPECT_EQ(Sample(after, ok_writes) - Sample(before, ok_writes), 5);
  EXPECT_TRUE(RE2::PartialMatch(
      after, R"re((?m)^tarsk_index_build_info\{version="1\.0\.1",commit="\w+"\} 1$)re"));
  EXPECT_GT(Sample(after, "tarsk_index_resident_memory_bytes"), 0);
  // Every metric the shipped dashboard and alerting rules use is one the node serves;
  // the Redis client's, which a node on its own disk has not, are checked in tests/deploy.
  for (const char* shipped : {"/deploy/grafana/tarsk-index.json", "/deploy/prometheus/alerts.yml"}) {
    const std::string text = ReadFile(std::string(TARSK_SOURCE_DIR) + shipped);
    ASSERT_FALSE(text.empty()) << shipped;
    re2::StringPiece input(text);
    std::string name;
    int names = 0;
    while (RE2::FindAndConsume(&input, R"((tarsk_index_[a-z_]+))", &name)) {
      if (name.starts_with("tarsk_index_redis_")) continue;
      ++names;
      EXPECT_TRUE(after.find("\n" + name + "{") != std::string::npos ||
                  after.find("\n" + name + " ") != std::string::npos)
          << shipped << " uses " << name << ", which the node does not serve";
    }
    EXPECT_GT(names, 5) << shipped;
  }
  EXPECT_EQ(Sample(after, "tarsk_index_edge_nodes{state=\"healthy\"}"), 1);  // WaitServing's
  ::kill(pid, SIGTERM);
  EXPECT_EQ(test_support::WaitExit(pid), 0);
  nodes_.clear();

  // The metrics port taken: the node says so and serves all the same.
  test_support::Listener taken("127.0.0.1", 0);
  ASSERT_TRUE(taken.ok());
  const std::string busy = "127.0.0.1:" + std::to_string(taken.port());
  std::ofstream(root_ / "configs/metrics.yaml") << "metrics.listen: \"" << busy << "\"\n";
  pid = StartNode();
  ASSERT_TRUE(WaitServing(pid)) << RunLog();
  EXPECT_NE(RunLog().find("[NODE]metrics: listen tcp " + busy +
                          ": bind: address already in use; the node runs on without its "
                          "metrics endpoint"),
            std::string::npos)
      << RunLog();
  info = nlohmann::json::parse(Command({"info", "--json"}), nullptr, false);
  EXPECT_EQ(info.value("metrics", "").rfind("unavailable", 0), 0u) << info.dump();
}

TEST_F(NodeE2ETest, ExplainAnswersFromTheRunningNode) {
  StartControlPlane();
  const pid_t pid = StartNode();
  ASSERT_TRUE(WaitServing(pid)) << RunLog();  // registers node 99 in group 0
  ASSERT_TRUE(Write(99, "explained").ok());
  std::string text;
  ASSERT_TRUE(WaitUntil([&] {
    text = Command({"explain", "explained", "--node-id", "5"});
    return text.find("node 99: candidate") != std::string::npos;
  })) << text;
  EXPECT_NE(text.find("found: 127.0.0.1 (node 99, the only candidate)"), std::string::npos);
  EXPECT_EQ(Command({"explain", "explained"}), "exit 2");  // --node-id is required
}

}  // namespace
}  // namespace tarsk::nodes
