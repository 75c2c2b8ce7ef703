/*
 * Runs the servers being measured as child processes and gives the parent a handle on each.
 * ChildServer::Start launches this same program again, and RunChild, in the child, becomes a
 * do-nothing server or a full node. The child binds free loopback ports and prints one "ready"
 * line with them, which Start waits for. From then on the child's standard input is its lifeline:
 * the parent holds the other end and closes it to end the child. Metric and Drain follow a node
 * through its metrics port.
 */
#include "bench/servers.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <thread>

#include "acceptor/acceptor.h"
#include "base/logs.h"
#include "base/timeutil.h"
#include "bench/load.h"
#include "exec/run.h"
#include "fasttime/fasttime.h"
#include "guard/settings.h"
#include "metrics/metrics.h"
#include "nodes/server.h"
#include "nodestatus/manager.h"
#include "service_index.grpc.pb.h"
#include "stores/key_store_manager.h"
#include "sharedstore/redis_shards.h"
#include "stores/settings.h"
#include "utils/http_client.h"

namespace tarsk::bench {

namespace {

// Every handler answers OK at once: callback API.
class CallbackNull final : public index_pb::IndexService::CallbackService {
  template <typename Req, typename Resp>
  static grpc::ServerUnaryReactor* Ok(grpc::CallbackServerContext* ctx, const Req*, Resp*) {
    // The context owns its default reactor, so it is not deleted here; Finish ends the call with
    // the response left empty.
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }

 public:
  grpc::ServerUnaryReactor* registerNode(grpc::CallbackServerContext* c,
                                         const index_pb::RegisterNodeRequest* q,
                                         index_pb::RegisterNodeResponse* p) override {
    return Ok(c, q, p);
  }
  grpc::ServerUnaryReactor* writeKey(grpc::CallbackServerContext* c,
                                     const index_pb::WriteKeyRequest* q,
                                     index_pb::WriteKeyResponse* p) override {
    return Ok(c, q, p);
  }
  grpc::ServerUnaryReactor* writeKeys(grpc::CallbackServerContext* c,
                                      const index_pb::WriteKeysRequest* q,
                                      index_pb::WriteKeysResponse* p) override {
    return Ok(c, q, p);
  }
  grpc::ServerUnaryReactor* readKey(grpc::CallbackServerContext* c,
                                    const index_pb::ReadKeyRequest* q,
                                    index_pb::ReadKeyResponse* p) override {
    return Ok(c, q, p);
  }
  grpc::ServerUnaryReactor* deleteKey(grpc::CallbackServerContext* c,
                                      const index_pb::DeleteKeyRequest* q,
                                      index_pb::DeleteKeyResponse* p) override {
    return Ok(c, q, p);
  }
};

// Every handler answers OK at once: synchronous API.
class SyncNull final : public index_pb::IndexService::Service {
 public:
  grpc::Status registerNode(grpc::ServerContext*, const index_pb::RegisterNodeRequest*,
                            index_pb::RegisterNodeResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status writeKey(grpc::ServerContext*, const index_pb::WriteKeyRequest*,
                        index_pb::WriteKeyResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status writeKeys(grpc::ServerContext*, const index_pb::WriteKeysRequest*,
                         index_pb::WriteKeysResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status readKey(grpc::ServerContext*, const index_pb::ReadKeyRequest*,
                       index_pb::ReadKeyResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status deleteKey(grpc::ServerContext*, const index_pb::DeleteKeyRequest*,
                         index_pb::DeleteKeyResponse*) override {
    return grpc::Status::OK;
  }
};

// The node's own lines go to a file, never into the table.
class FileLog final : public base::logs::Writer {
 public:
  // Appends, so a directory served again keeps its earlier log. If the file cannot be opened, out_
  // is null and Write drops the lines.
  explicit FileLog(const std::string& path) : out_(std::fopen(path.c_str(), "a")) {}
  ~FileLog() override { Close(); }
  void Write(std::string_view text, std::source_location) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (out_ == nullptr) return;
    // A string_view need not end in a zero byte, hence the explicit length.
    std::fprintf(out_, "%s %.*s\n", base::timeutil::Format("Y/m/d H:i:s").c_str(),
                 static_cast<int>(text.size()), text.data());
    // Flushed line by line, so the log can be followed live and is complete up to the last line
    // even if the process is killed.
    std::fflush(out_);
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (out_ != nullptr) std::fclose(out_);
    // Makes a second Close harmless, which matters because the destructor calls it too, and lets a
    // late Write return without touching the file.
    out_ = nullptr;
  }

 private:
  std::mutex mu_;
  FILE* out_;
};

// Serves until the parent closes our standard input (or dies).
void WaitForParent() {
  char buf[64];
  // What arrives is thrown away; only the end of input, or an error, ends the wait. The kernel
  // closes the pipe of a parent that dies, so no server is left behind.
  while (::read(STDIN_FILENO, buf, sizeof(buf)) > 0) {
  }
}

int Ready(int port, int metrics_port) {
  // ChildServer::Start parses exactly this line, so the two formats must change together. The
  // flush is needed because output to a pipe is buffered and the parent would wait on.
  std::printf("ready %d %d\n", port, metrics_port);
  std::fflush(stdout);
  return 0;
}

int RunNull(bool sync) {
  // Both services are declared ahead of the server, so they are destroyed after it; gRPC does not
  // own them.
  CallbackNull callback;
  SyncNull synchronous;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system pick a free one, which is written to `port` when the server starts.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  if (sync) {
    builder.RegisterService(&synchronous);
  } else {
    builder.RegisterService(&callback);
  }
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  // A metrics port of 0 says there is none, and Metric then answers -1.
  Ready(port, 0);
  WaitForParent();
  // A deadline of now cancels calls still under way instead of waiting for them.
  server->Shutdown(std::chrono::system_clock::now());
  return 0;
}

int RunNode(const std::string& dir, bool with_metrics) {
  // SIGUSR1 is taken by a thread of its own: blocked here, before any other
  // thread exists, so that every thread inherits the mask.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  // As the node process does at start.
  acceptor::RaiseOpenFilesLimit();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  base::logs::InstallWriter(std::make_shared<FileLog>(dir + "/node.log"));
  metrics::Registry registry;
  // The node's clock cache, refreshed as in the node process (whose
  // fasttime::StartRefresher starts nothing in other programs): reads, the
  // sweep and the compaction filter tell expiry by it.
  std::thread([] {
    while (true) {
      fasttime::Refresh();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }).detach();
  // No health passes: registrations keep the load's holders healthy.
  nodestatus::Manager node_registry({.cache_file = dir + "/node-status.cache"});
  std::filesystem::create_directories(dir + "/configs", ec);
  // Settings come from the configs directory inside the data directory, so whoever starts the node
  // can place files there beforehand. Errors go to standard error, which the child shares with its
  // parent, and without a ready line Start reports the failure.
  base::Result<stores::StoreSettings> settings = stores::LoadSettings(dir + "/configs");
  if (!settings.ok()) {
    std::fprintf(stderr, "%s\n", settings.error().message().c_str());
    return 1;
  }
  base::Result<guard::Settings> security = guard::LoadSettings(dir + "/configs", dir);
  if (!security.ok()) {
    std::fprintf(stderr, "%s\n", security.error().message().c_str());
    return 1;
  }
  stores::ShardFactory shard_factory;
  // For any other backend the factory stays empty and the server gets it that way.
  if (settings->backend == stores::kRedisClusterBackend) {
    auto shared = sharedstore::RedisShards::Connect(settings->redis);
    if (!shared.ok()) {
      std::fprintf(stderr, "redis-cluster: %s\n", shared.error().message().c_str());
      return 1;
    }
    shard_factory = (*shared)->Factory();
  }
  nodes::Server server({.data_dir = dir + "/",
                        .port = 0,
                        .host = "127.0.0.1",
                        .registry = &node_registry,
                        .metrics = with_metrics ? &registry : nullptr,
                        .shard_options = settings->shards,
                        .shard_factory = std::move(shard_factory),
                        .security = std::move(*security)});
  if (base::Error err = server.Start(); !err.ok()) {
    std::fprintf(stderr, "serve failed: %s\n", err.message().c_str());
    return 1;
  }
  // Without metrics the node records nothing on its request path; the bench
  // still needs the queue's figures, read only when it asks for them.
  metrics::Registry::CollectorHandle queue_figures;
  // Registered under the names that Drain and the bench's final report ask for, so those work on
  // either kind of node.
  if (!with_metrics) {
    auto& depth = registry.GetGauge("tarsk_index_queue_depth", "Operations waiting");
    auto& applied = registry.GetCounter("tarsk_index_queue_applied_total", "Applied");
    auto& pending = registry.GetGauge("tarsk_index_store_pending_compaction_bytes", "Pending");
    auto& compacting = registry.GetGauge("tarsk_index_store_running_compactions", "Running");
    // Reads the store when the figures are collected, not per request. The lambda refers to
    // `server`, which is declared earlier and so outlives the handle.
    queue_figures = registry.AddCollector([&] {
      depth.Set(static_cast<double>(server.store()->QueueSize()));
      applied.Set(server.store()->AppliedOps());
      const stores::StoreStats stats = server.store()->Stats();
      pending.Set(static_cast<double>(stats.pendingCompactionBytes));
      compacting.Set(static_cast<double>(stats.runningCompactions));
    });
  }
  auto endpoint = metrics::Endpoint::Listen("127.0.0.1:0", registry);
  if (!endpoint.ok()) {
    std::fprintf(stderr, "metrics: %s\n", endpoint.error().message().c_str());
    return 1;
  }
  auto& compactions =
      registry.GetCounter("tarsk_bench_forced_compactions_total", "Forced full compactions");
  // Turns SIGUSR1 into a full compaction. The counter goes up after Compact returns, failed or
  // not, so the sender can wait for it to change. Signals of this kind do not queue: several sent
  // during one compaction lead to only one more.
  std::thread([&server, &compactions, usr1] {
    int sig = 0;
    while (sigwait(&usr1, &sig) == 0) {
      if (base::Error err = server.store()->Compact(); !err.ok()) {
        std::fprintf(stderr, "compact failed: %s\n", err.message().c_str());
      }
      compactions.Inc();
    }
  }).detach();
  // The port is what follows the last colon of the address. Ready comes last, when both the node
  // and its metrics can be reached.
  const std::string address = (*endpoint)->address();
  Ready(server.port(), std::stoi(address.substr(address.rfind(':') + 1)));
  WaitForParent();
  server.Shutdown();
  return 0;
}

}  // namespace

int RunChild(const std::string& kind, const std::string& dir) {
  if (kind == "null-sync") return RunNull(true);
  if (kind == "null-callback") return RunNull(false);
  if (kind == "node") return RunNode(dir, true);
  if (kind == "node-without-metrics") return RunNode(dir, false);
  std::fprintf(stderr, "unknown server kind '%s'\n", kind.c_str());
  // No ready line has been printed, so the parent sees a server that did not start.
  return 2;
}

// Returns only once the child has said that it serves, so the target can be called at once. The
// result owns the process; on failure no child and no pipe end is left.
base::Result<std::unique_ptr<ChildServer>> ChildServer::Start(
    const std::string& kind, const std::string& dir, const std::vector<std::string>& extra_env) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of children started later. If another child held a copy of
  // the writing end, closing ours would no longer end this one's input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    return base::Error::New("pipe failed");
  }
  // The running binary itself, so server and load generator are the same build wherever the
  // program lies.
  std::vector<std::string> args = {"/proc/self/exe", kChildOption, kind};
  if (!dir.empty()) args.push_back(dir);
  base::Result<pid_t> child = exec::Spawn(
      args, {.stdin_fd = in[0], .stdout_fd = out[1], .stderr_fd = exec::kInherit,
             .extra_env = extra_env});
  ::close(in[0]);
  ::close(out[1]);
  if (!child.ok()) {
    ::close(in[1]);
    ::close(out[0]);
    return base::Error::New("cannot start the " + kind + " server");
  }
  const pid_t pid = *child;
  // The first line says it serves; everything else goes to its log.
  std::string line;
  // Read one byte at a time up to the newline. A child that exits early ends the loop too, because
  // the parent has already closed its own copy of the writing end; the line is then incomplete and
  // fails the check below.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  int port = 0, metrics_port = 0;
  if (std::sscanf(line.c_str(), "ready %d %d", &port, &metrics_port) != 2) {
    ::close(in[1]);
    ::waitpid(pid, nullptr, 0);
    return base::Error::New("the " + kind + " server did not start (see its log in " +
                            (dir.empty() ? std::string("standard error") : dir) + ")");
  }
  return std::unique_ptr<ChildServer>(
      new ChildServer(pid, in[1], "127.0.0.1:" + std::to_string(port), metrics_port));
}

// Ends the process at once, with no chance to shut down in order. Setting pid_ to -1 turns a
// second Kill, and the destructor, into no-ops; without it they would signal a process id that may
// have been given to another process.
void ChildServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ::close(stdin_fd_);
  pid_ = -1;
}

ChildServer::~ChildServer() {
  if (pid_ <= 0) return;
  ::close(stdin_fd_);  // the child ends when its input does
  // A node with much in its write buffers may take a while to close them.
  for (int i = 0; i < 1200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// Fetches the whole metrics page for each call and returns the value of one series, or -1 if there
// is no metrics port, the request fails or the series is not on the page.
double ChildServer::Metric(const std::string& series) const {
  if (metrics_port_ == 0) return -1;
  std::string body;
  utils::HttpClient client({.user_agent = "tarsk-index-bench", .timeout = std::chrono::seconds(10)});
  base::Error err = client.Get(
      "http://127.0.0.1:" + std::to_string(metrics_port_) + "/metrics",
      [](const utils::HttpResponse&) { return base::Error(); },
      [&](std::string_view piece) {
        body.append(piece);
        return base::Error();
      });
  std::string value;
  // The name is quoted because labels contain braces, and (?m) ties it to the start of a line. The
  // space after it keeps a name from matching a longer one: "a_total" finds "a_total 5" but not
  // "a_total{x="y"} 5".
  if (!err.ok() || !RE2::PartialMatch(body, "(?m)^" + RE2::QuoteMeta(series) + " (\\S+)$", &value)) {
    return -1;
  }
  return std::stod(value);
}

// Blocks until the node has applied that many operations, counted from its start, and has no
// compaction running or pending.
void ChildServer::Drain(int64_t applied_at_least) const {
  // Shared with the progress callback below, which shows the latest readings.
  std::atomic<int64_t> applied{0};
  std::atomic<bool> compacting{false};
  Progress progress("applying", [&] {
    return Thousands(applied) + " of " + Thousands(applied_at_least) + " operations applied" +
           (compacting ? ", compacting" : "");
  });
  // Then the compactions the writes set off, so that they do not run into
  // the measured runs of this node or of another.
  const auto limit = Clock::now() + std::chrono::minutes(10);
  while (Clock::now() < limit) {
    applied = static_cast<int64_t>(Metric("tarsk_index_queue_applied_total"));
    compacting = Metric("tarsk_index_store_running_compactions") > 0 ||
                 Metric("tarsk_index_store_pending_compaction_bytes") > 0;
    // A negative count means the metrics cannot be read, so there is nothing to wait for. A node
    // that is still busy at the ten-minute limit is let go without an error, and the runs start
    // anyway.
    if (applied < 0 || (applied >= applied_at_least && !compacting)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace tarsk::bench
