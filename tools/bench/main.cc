// tarsk-index-bench: a load generator for the index protocol, for sizing an
// index node. It keeps a fixed number of calls in flight over asynchronous
// gRPC channels for a fixed time and prints throughput, latency percentiles
// and non-OK status counts. With --ceiling it first runs the same load against
// an in-process server whose handlers do nothing, the most this machine's gRPC
// stack can give, so one run shows the service against that ceiling. With
// --serve DIR it runs the real service in-process on a data directory.
#include <grpcpp/grpcpp.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CLI/CLI.hpp"
#include "cli/cli.h"
#include "base/logs.h"
#include "base/timeutil.h"
#include "metrics/metrics.h"
#include "nodes/server.h"
#include "nodestatus/manager.h"
#include "service_index.grpc.pb.h"
#include "stores/key_store_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Config {
  std::string target;
  std::string method = "write";
  int concurrency = 64;
  int channels = 4;
  int threads = 2;
  double duration = 5;
  double warmup = 1;
  int64_t hashes = 100000;
  int hash_len = 32;
  int node_ids = 3;
  uint64_t group = 1;
  int batch = 100;
  int64_t prefill = 0;
  double read_ratio = 0.8;
  bool ceiling = false;
  std::string serve_dir;
  int compare_metrics = 0;  // pairs of runs without and with metrics
};

std::string HashOf(int64_t i, int len) {
  // Deterministic, well spread, fixed-length hex text.
  uint64_t x = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
  std::string out;
  out.reserve(len);
  static const char kHex[] = "0123456789abcdef";
  while (static_cast<int>(out.size()) < len) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    for (int k = 0; k < 16 && static_cast<int>(out.size()) < len; ++k) {
      out.push_back(kHex[(x >> (k * 4)) & 0xF]);
    }
  }
  return out;
}

// Tells how a long step goes, on standard error so the table stays clean: on
// a terminal one line rewritten every second, otherwise a line every 5 s.
class Progress {
 public:
  Progress(std::string label, std::function<std::string()> status)
      : label_(std::move(label)), status_(std::move(status)), tty_(::isatty(STDERR_FILENO) == 1) {
    thread_ = std::thread([this] {
      const auto every = tty_ ? std::chrono::seconds(1) : std::chrono::seconds(5);
      const auto start = Clock::now();
      std::unique_lock<std::mutex> lock(mu_);
      while (!cv_.wait_for(lock, every, [this] { return done_; })) {
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        std::fprintf(stderr, tty_ ? "\r%s: %.0fs, %s\x1b[K" : "%s: %.0fs, %s\n", label_.c_str(), secs,
                     status_().c_str());
        std::fflush(stderr);
        printed_ = true;
      }
    });
  }
  ~Progress() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (tty_ && printed_) std::fprintf(stderr, "\r\x1b[K");
  }

 private:
  std::string label_;
  std::function<std::string()> status_;
  bool tty_;
  bool printed_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Lines of an in-process node go to a file, not into the table.
class FileLog final : public tarsk::base::logs::Writer {
 public:
  explicit FileLog(const std::string& path) : out_(std::fopen(path.c_str(), "a")) {}
  ~FileLog() override { Close(); }
  void Write(std::string_view text, std::source_location) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (out_ == nullptr) return;
    std::fprintf(out_, "%s %.*s\n", tarsk::base::timeutil::Format("Y/m/d H:i:s").c_str(),
                 static_cast<int>(text.size()), text.data());
    std::fflush(out_);
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
  }

 private:
  std::mutex mu_;
  FILE* out_;
};

// Whether a gRPC server answers at `target` within `limit`.
bool Reachable(const std::string& target, std::chrono::seconds limit) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  const auto deadline = std::chrono::system_clock::now() + limit;
  while (true) {
    const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) return true;
    // The first failed attempt answers it; retrying would only wait longer.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) return false;
    if (!channel->WaitForStateChange(state, deadline)) return false;
  }
}

std::string Thousands(int64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The ceiling: every handler answers OK at once.
class NullService final : public index_pb::IndexService::CallbackService {
  template <typename Req, typename Resp>
  static grpc::ServerUnaryReactor* Ok(grpc::CallbackServerContext* ctx, const Req*, Resp*) {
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

struct Result {
  int64_t calls = 0;
  double seconds = 0;
  std::vector<uint32_t> latencies_us;
  std::map<int, int64_t> errors;  // status code → count
};

// One in-flight call slot.
struct Call {
  std::unique_ptr<grpc::ClientContext> ctx;
  grpc::Status status;
  Clock::time_point start;
  index_pb::WriteKeyResponse write_resp;
  index_pb::WriteKeysResponse writes_resp;
  index_pb::ReadKeyResponse read_resp;
  index_pb::DeleteKeyResponse delete_resp;
  index_pb::RegisterNodeResponse register_resp;
  std::unique_ptr<grpc::ClientAsyncResponseReader<index_pb::WriteKeyResponse>> write_rpc;
  std::unique_ptr<grpc::ClientAsyncResponseReader<index_pb::WriteKeysResponse>> writes_rpc;
  std::unique_ptr<grpc::ClientAsyncResponseReader<index_pb::ReadKeyResponse>> read_rpc;
  std::unique_ptr<grpc::ClientAsyncResponseReader<index_pb::DeleteKeyResponse>> delete_rpc;
  std::unique_ptr<grpc::ClientAsyncResponseReader<index_pb::RegisterNodeResponse>> register_rpc;
};

class Driver {
 public:
  Driver(const Config& cfg, const std::string& target) : cfg_(cfg) {
    for (int i = 0; i < cfg.channels; ++i) {
      grpc::ChannelArguments args;
      args.SetInt("grpc.channel_id", i);  // distinct channels, distinct connections
      args.SetMaxReceiveMessageSize(-1);
      stubs_.push_back(index_pb::IndexService::NewStub(
          grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args)));
    }
  }

  // Calls completed so far in the current run, warm-up included.
  int64_t Completed() const { return completed_.load(std::memory_order_relaxed); }

  // Runs `method` for warmup + duration seconds; counts only the measured part.
  Result Run(const std::string& method) {
    completed_ = 0;
    std::vector<std::thread> threads;
    std::vector<Result> results(cfg_.threads);
    const auto begin = Clock::now();
    const Clock::time_point measure_from =
        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cfg_.warmup));
    const Clock::time_point end =
        measure_from +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cfg_.duration));
    for (int t = 0; t < cfg_.threads; ++t) {
      threads.emplace_back([&, t] { RunThread(t, method, measure_from, end, &results[t]); });
    }
    for (auto& th : threads) th.join();
    Result all;
    all.seconds = cfg_.duration;
    for (auto& r : results) {
      all.calls += r.calls;
      all.latencies_us.insert(all.latencies_us.end(), r.latencies_us.begin(), r.latencies_us.end());
      for (auto [code, n] : r.errors) all.errors[code] += n;
    }
    return all;
  }

 private:
  void Issue(grpc::CompletionQueue* cq, Call* call, const std::string& method, std::mt19937_64& rng,
             int64_t seq) {
    call->ctx = std::make_unique<grpc::ClientContext>();
    call->ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    auto& stub = stubs_[seq % stubs_.size()];
    const int64_t h = static_cast<int64_t>(rng() % static_cast<uint64_t>(cfg_.hashes));
    const uint64_t node = 1 + rng() % static_cast<uint64_t>(cfg_.node_ids);
    const uint64_t expires = static_cast<uint64_t>(std::time(nullptr)) + 86400;
    std::string m = method;
    if (m == "mixed") m = (rng() % 1000) < cfg_.read_ratio * 1000 ? "read" : "write";
    call->start = Clock::now();
    if (m == "write") {
      index_pb::WriteKeyRequest req;
      req.set_nodeid(node);
      req.set_hash(HashOf(h, cfg_.hash_len));
      req.set_expiresat(expires);
      call->write_rpc = stub->AsyncwriteKey(call->ctx.get(), req, cq);
      call->write_rpc->Finish(&call->write_resp, &call->status, call);
    } else if (m == "writes") {
      index_pb::WriteKeysRequest req;
      for (int i = 0; i < cfg_.batch; ++i) {
        auto* one = req.add_requests();
        one->set_nodeid(1 + rng() % static_cast<uint64_t>(cfg_.node_ids));
        one->set_hash(HashOf(static_cast<int64_t>(rng() % static_cast<uint64_t>(cfg_.hashes)),
                             cfg_.hash_len));
        one->set_expiresat(expires);
      }
      call->writes_rpc = stub->AsyncwriteKeys(call->ctx.get(), req, cq);
      call->writes_rpc->Finish(&call->writes_resp, &call->status, call);
    } else if (m == "read") {
      index_pb::ReadKeyRequest req;
      req.set_nodeid(static_cast<uint64_t>(cfg_.node_ids) + 1);  // never a holder itself
      req.set_nodegroupid(cfg_.group);
      req.set_hash(HashOf(h, cfg_.hash_len));
      call->read_rpc = stub->AsyncreadKey(call->ctx.get(), req, cq);
      call->read_rpc->Finish(&call->read_resp, &call->status, call);
    } else if (m == "delete") {
      index_pb::DeleteKeyRequest req;
      req.set_nodeid(node);
      req.set_hash(HashOf(h, cfg_.hash_len));
      call->delete_rpc = stub->AsyncdeleteKey(call->ctx.get(), req, cq);
      call->delete_rpc->Finish(&call->delete_resp, &call->status, call);
    } else {
      index_pb::RegisterNodeRequest req;
      req.set_nodeid(node);
      req.set_nodegroupid(cfg_.group);
      req.set_nodeip("127.0.0.1");
      call->register_rpc = stub->AsyncregisterNode(call->ctx.get(), req, cq);
      call->register_rpc->Finish(&call->register_resp, &call->status, call);
    }
  }

  void RunThread(int t, const std::string& method, Clock::time_point measure_from,
                 Clock::time_point end, Result* out) {
    grpc::CompletionQueue cq;
    std::mt19937_64 rng(0x5eed + t);
    const int slots = std::max(1, cfg_.concurrency / cfg_.threads +
                                      (t < cfg_.concurrency % cfg_.threads ? 1 : 0));
    std::vector<Call> calls(slots);
    int64_t seq = t;
    for (auto& c : calls) Issue(&cq, &c, method, rng, seq++);
    int in_flight = slots;
    out->latencies_us.reserve(1 << 20);
    void* tag;
    bool ok;
    while (in_flight > 0 && cq.Next(&tag, &ok)) {
      auto* call = static_cast<Call*>(tag);
      const auto now = Clock::now();
      completed_.fetch_add(1, std::memory_order_relaxed);
      if (call->start >= measure_from && now <= end) {
        ++out->calls;
        out->latencies_us.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - call->start).count()));
        if (!call->status.ok()) ++out->errors[call->status.error_code()];
      }
      if (now < end) {
        Issue(&cq, call, method, rng, seq++);
      } else {
        --in_flight;
      }
    }
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }

  const Config& cfg_;
  std::vector<std::unique_ptr<index_pb::IndexService::Stub>> stubs_;
  std::atomic<int64_t> completed_{0};
};

// Runs `driver` with a progress line.
Result RunWithProgress(Driver& driver, const std::string& label, const std::string& method) {
  const auto start = Clock::now();
  Progress progress(label, [&] {
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const int64_t done = driver.Completed();
    return Thousands(done) + " calls (" + Thousands(static_cast<int64_t>(done / std::max(secs, 1e-9))) +
           "/s)";
  });
  return driver.Run(method);
}

double Percentile(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k] / 1000.0;
}

void PrintHeader() {
  std::printf("%-18s %-7s %5s %10s %11s %8s %8s %8s %9s %8s  %s\n", "server", "method", "conc",
              "calls/s", "elements/s", "p50 ms", "p90 ms", "p99 ms", "max ms", "non-OK",
              "non-OK by code");
}

double Print(const std::string& label, const std::string& method, const Config& cfg, Result r) {
  const double rps = r.calls / r.seconds;
  double max = r.latencies_us.empty()
                   ? 0
                   : *std::max_element(r.latencies_us.begin(), r.latencies_us.end()) / 1000.0;
  int64_t errors = 0;
  for (auto [code, n] : r.errors) errors += n;
  std::printf("%-18s %-7s %5d %10.0f %11.0f %8.3f %8.3f %8.3f %9.3f %8lld ", label.c_str(),
              method.c_str(), cfg.concurrency, rps, method == "writes" ? rps * cfg.batch : rps,
              Percentile(r.latencies_us, 0.50), Percentile(r.latencies_us, 0.90),
              Percentile(r.latencies_us, 0.99), max, static_cast<long long>(errors));
  for (auto [code, n] : r.errors) std::printf(" [code %d: %lld]", code, static_cast<long long>(n));
  std::printf("\n");
  std::fflush(stdout);
  return rps;
}

void Prefill(const Config& cfg, const std::string& target) {
  auto stub = index_pb::IndexService::NewStub(
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  // Register every holder, then write each of the first `prefill` hashes for
  // every node id, in writeKeys batches.
  for (int n = 1; n <= cfg.node_ids; ++n) {
    grpc::ClientContext ctx;
    index_pb::RegisterNodeRequest req;
    req.set_nodeid(n);
    req.set_nodegroupid(cfg.group);
    req.set_nodeip("127.0.0.1");
    index_pb::RegisterNodeResponse resp;
    grpc::Status s = stub->registerNode(&ctx, req, &resp);
    if (!s.ok()) std::fprintf(stderr, "register failed: %s\n", s.error_message().c_str());
  }
  const uint64_t expires = static_cast<uint64_t>(std::time(nullptr)) + 86400;
  index_pb::WriteKeysRequest req;
  std::atomic<int64_t> sent{0};
  auto flush = [&] {
    if (req.requests_size() == 0) return;
    grpc::ClientContext ctx;
    index_pb::WriteKeysResponse resp;
    grpc::Status s = stub->writeKeys(&ctx, req, &resp);
    if (!s.ok()) std::fprintf(stderr, "prefill failed: %s\n", s.error_message().c_str());
    sent += req.requests_size();
    req.Clear();
  };
  const auto start = Clock::now();
  Progress progress("prefill", [&] {
    return Thousands(sent) + " of " + Thousands(cfg.prefill * cfg.node_ids) + " entries sent";
  });
  for (int64_t h = 0; h < cfg.prefill; ++h) {
    const std::string hash = HashOf(h, cfg.hash_len);
    for (int n = 1; n <= cfg.node_ids; ++n) {
      auto* one = req.add_requests();
      one->set_nodeid(n);
      one->set_hash(hash);
      one->set_expiresat(expires);
    }
    if (req.requests_size() >= 1000) flush();
  }
  flush();
  std::fprintf(stderr, "prefill: %lld entries sent in %.1f s\n", static_cast<long long>(sent.load()),
               std::chrono::duration<double>(Clock::now() - start).count());
}

// An index node served in-process from `dir`, recording metrics into
// `metrics` (nullptr: none).
struct Served {
  std::unique_ptr<tarsk::nodestatus::Manager> registry;
  std::unique_ptr<tarsk::nodes::Server> server;
  std::string target;
};
tarsk::base::Result<Served> Serve(const std::string& dir, tarsk::metrics::Registry* metrics) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  Served served;
  // No health passes: registrations keep the load's holders healthy.
  served.registry = std::make_unique<tarsk::nodestatus::Manager>(
      tarsk::nodestatus::ManagerOptions{.cache_file = dir + "/node-status.cache"});
  served.server = std::make_unique<tarsk::nodes::Server>(tarsk::nodes::ServerOptions{
      .data_dir = dir + "/", .port = 0, .host = "127.0.0.1", .registry = served.registry.get(),
      .metrics = metrics});
  if (auto err = served.server->Start(); !err.ok()) return err;
  served.target = "127.0.0.1:" + std::to_string(served.server->port());
  return served;
}

// Waits until the served store has applied everything queued.
void Drain(tarsk::nodes::Server& server) {
  auto* store = server.store();
  Progress progress("applying the prefill", [store] {
    return Thousands(static_cast<int64_t>(store->QueueSize())) + " operations queued";
  });
  while (store->QueueSize() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The cost of recording metrics: the same load alternately on a node that
// records none and on one that does, `pairs` times, medians compared.
int CompareMetrics(const Config& cfg) {
  tarsk::metrics::Registry registry;
  auto off = Serve(cfg.serve_dir + "/metrics-off", nullptr);
  auto on = Serve(cfg.serve_dir + "/metrics-on", &registry);
  if (!off.ok() || !on.ok()) {
    std::cerr << "tarsk-index-bench: serve failed: "
              << (off.ok() ? on.error() : off.error()).message() << "\n";
    return 1;
  }
  for (Served* s : {&*off, &*on}) {
    if (cfg.prefill > 0) Prefill(cfg, s->target);
    Drain(*s->server);
  }
  PrintHeader();
  std::vector<double> without, with;
  for (int pair = 0; pair < cfg.compare_metrics; ++pair) {
    for (Served* s : {&*off, &*on}) {
      Driver driver(cfg, s->target);
      const bool recording = s == &*on;
      const double rps = Print(recording ? "metrics on" : "metrics off", cfg.method, cfg,
                               RunWithProgress(driver, recording ? "metrics on" : "metrics off",
                                               cfg.method));
      (recording ? with : without).push_back(rps);
    }
  }
  const double median_off = Median(without), median_on = Median(with);
  std::printf("median of %d: metrics off %.0f calls/s, on %.0f calls/s: on/off = %.1f%%\n",
              cfg.compare_metrics, median_off, median_on, 100.0 * median_on / median_off);
  off->server->Shutdown();
  on->server->Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  CLI::App app{"tarsk-index-bench: load generator for the index protocol"};
  app.name("tarsk-index-bench");
  tarsk::toolcli::AddVersion(app, "tarsk-index-bench");
  const CLI::Range at_least_one(1, std::numeric_limits<int>::max());
  app.add_option("-t,--target", cfg.target, "index node host:port (or use --serve)");
  app.add_option("-m,--method", cfg.method, "register, write, writes, read, delete or mixed")
      ->check(CLI::IsMember({"register", "write", "writes", "read", "delete", "mixed"}))
      ->capture_default_str();
  app.add_option("-c,--concurrency", cfg.concurrency, "calls in flight")
      ->check(at_least_one)
      ->capture_default_str();
  app.add_option("--channels", cfg.channels, "gRPC channels (connections)")
      ->check(at_least_one)
      ->capture_default_str();
  app.add_option("--threads", cfg.threads, "client completion-queue threads")
      ->check(at_least_one)
      ->capture_default_str();
  app.add_option("-d,--duration", cfg.duration, "measured seconds")
      ->check(CLI::Range(0.001, 86400.0))
      ->capture_default_str();
  app.add_option("--warmup", cfg.warmup, "seconds before measuring")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
  app.add_option("--hashes", cfg.hashes, "distinct hashes used by the load")
      ->check(CLI::Range(int64_t{1}, std::numeric_limits<int64_t>::max()))
      ->capture_default_str();
  // A hash longer than this makes entry keys the store refuses.
  app.add_option("--hash-len", cfg.hash_len, "hash length in characters")
      ->check(CLI::Range(1, 8184))
      ->capture_default_str();
  app.add_option("--node-ids", cfg.node_ids, "writer node ids 1..N (holders per hash)")
      ->check(at_least_one)
      ->capture_default_str();
  app.add_option("--group", cfg.group, "node group id")->capture_default_str();
  app.add_option("--batch", cfg.batch, "elements per writeKeys call")
      ->check(at_least_one)
      ->capture_default_str();
  app.add_option("--prefill", cfg.prefill, "hashes written for every node id before measuring")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--read-ratio", cfg.read_ratio, "share of reads in the mixed load")
      ->check(CLI::Range(0.0, 1.0))
      ->capture_default_str();
  app.add_flag("--ceiling", cfg.ceiling, "also measure an in-process do-nothing server");
  app.add_option("--serve", cfg.serve_dir, "run the real service in-process on this data dir");
  app.add_option("--compare-metrics", cfg.compare_metrics,
                 "with --serve: PAIRS of runs alternating a node without and with metrics")
      ->check(CLI::Range(1, 100));
  if (auto status = tarsk::toolcli::Parse(app, argc, argv)) return *status;
  cfg.threads = std::max(1, std::min(cfg.threads, cfg.concurrency));
  if (cfg.target.empty() && cfg.serve_dir.empty()) {
    std::cerr << "tarsk-index-bench: either --target or --serve is required\n"
              << "Usage: tarsk-index-bench [OPTIONS]\n"
              << "Run with --help for more information.\n";
    return tarsk::toolcli::kUsageStatus;
  }

  if (cfg.compare_metrics > 0) {
    if (cfg.serve_dir.empty()) {
      std::cerr << "tarsk-index-bench: --compare-metrics needs --serve DIR\n"
                << "Usage: tarsk-index-bench [OPTIONS]\n"
                << "Run with --help for more information.\n";
      return tarsk::toolcli::kUsageStatus;
    }
    std::error_code ec;
    std::filesystem::create_directories(cfg.serve_dir, ec);
    tarsk::base::logs::InstallWriter(std::make_shared<FileLog>(cfg.serve_dir + "/node.log"));
    return CompareMetrics(cfg);
  }

  // Everything that can fail goes before the table: the served node and the
  // target.
  tarsk::metrics::Registry registry;  // the served node records as a node does
  std::optional<Served> served;
  tarsk::nodes::Server* server = nullptr;
  std::string target = cfg.target;
  if (!cfg.serve_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(cfg.serve_dir, ec);
    const std::string node_log = cfg.serve_dir + "/node.log";
    tarsk::base::logs::InstallWriter(std::make_shared<FileLog>(node_log));
    std::fprintf(stderr, "serving from %s; its log goes to %s\n", cfg.serve_dir.c_str(),
                 node_log.c_str());
    auto started = Serve(cfg.serve_dir, &registry);
    if (!started.ok()) {
      std::cerr << "tarsk-index-bench: serve failed: " << started.error().message() << "\n";
      return 1;
    }
    served = std::move(*started);
    server = served->server.get();
    target = served->target;
  } else if (!Reachable(target, std::chrono::seconds(5))) {
    std::cerr << "tarsk-index-bench: cannot connect to " << target << "\n";
    return 1;
  }

  PrintHeader();
  double ceiling_rps = 0;
  if (cfg.ceiling) {
    NullService null_service;
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&null_service);
    auto null_server = builder.BuildAndStart();
    Driver driver(cfg, "127.0.0.1:" + std::to_string(port));
    ceiling_rps = Print("ceiling (no-op)", cfg.method, cfg,
                        RunWithProgress(driver, "ceiling", cfg.method));
    null_server->Shutdown(std::chrono::system_clock::now());
  }

  if (cfg.prefill > 0 || cfg.method == "read" || cfg.method == "mixed") {
    if (cfg.prefill > 0) Prefill(cfg, target);
    // Measure reads on applied data, not on a queue still draining.
    if (server) Drain(*server);
  }
  Driver driver(cfg, target);
  const uint64_t applied_before = server ? server->store()->AppliedOps() : 0;
  Result result = RunWithProgress(driver, "service", cfg.method);
  const int64_t calls = result.calls;
  int64_t failed = 0;
  for (auto [code, n] : result.errors) failed += n;
  const double rps = Print(server ? "service (in-proc)" : "service", cfg.method, cfg,
                           std::move(result));
  if (ceiling_rps > 0) std::printf("service / ceiling: %.0f%%\n", 100.0 * rps / ceiling_rps);
  if (server) {
    const double secs = cfg.warmup + cfg.duration;
    std::printf("store: %.0f queued operations applied/s, %zu still queued\n",
                (server->store()->AppliedOps() - applied_before) / secs,
                server->store()->QueueSize());
    server->Shutdown();
  }
  if (calls == 0 || failed == calls) {
    std::cerr << "tarsk-index-bench: no call succeeded\n";
    return 1;
  }
  return 0;
}
