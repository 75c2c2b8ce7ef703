// The load side of tarsk-index-bench: what one run sends, how it keeps a fixed
// number of calls in flight over asynchronous gRPC channels, and what it
// measured.
#ifndef TARSK_TOOLS_BENCH_LOAD_H_
#define TARSK_TOOLS_BENCH_LOAD_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "benchdata/hashes.h"
#include "guard/client_tls.h"
#include "service_index.grpc.pb.h"

namespace tarsk::bench {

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
  // Which hashes the load asks for: "uniform", or "zipf" (hash of rank r
  // asked with probability proportional to 1 / r^zipf_exponent).
  std::string distribution = "uniform";
  double zipf_exponent = 1.0;
  // How each target ("host:port") is called; a target not here: plaintext.
  std::map<std::string, guard::ClientTls> tls;
};

// A channel to one target of `cfg`, over TLS when cfg.tls says so; nullptr
// (after a line on stderr) when its files cannot be read.
std::shared_ptr<grpc::Channel> Dial(const Config& cfg, const std::string& target,
                                    const grpc::ChannelArguments& args = {});

using benchdata::HashOf;

// "1,234,567".
std::string Thousands(int64_t n);

// Draws hash numbers 0..n-1: uniformly, or by a Zipf law over their rank.
// Safe to share between threads; each brings its own random engine.
class HashPicker {
 public:
  explicit HashPicker(const Config& cfg);
  int64_t Pick(std::mt19937_64& rng) const;

 private:
  int64_t n_;
  std::vector<double> cdf_;  // empty: uniform
};

struct Result {
  int64_t calls = 0;
  double seconds = 0;
  std::vector<uint32_t> latencies_us;
  std::map<int, int64_t> errors;  // status code -> count

  double Rate() const { return seconds > 0 ? static_cast<double>(calls) / seconds : 0; }
  // The p-quantile latency in milliseconds (reorders latencies_us).
  double PercentileMs(double p);
  int64_t Failed() const;
};

// Keeps cfg.concurrency calls of one method in flight against one target.
class Driver {
 public:
  Driver(const Config& cfg, const HashPicker& picker, const std::string& target);
  ~Driver();

  // Calls completed so far in the current run, warm-up included.
  int64_t Completed() const { return completed_.load(std::memory_order_relaxed); }

  // Runs `method` for warmup + duration seconds; counts only the measured part.
  Result Run(const std::string& method);

 private:
  struct Call;
  void Issue(grpc::CompletionQueue* cq, Call* call, const std::string& method,
             std::mt19937_64& rng, int64_t seq);
  void RunThread(int t, const std::string& method, Clock::time_point measure_from,
                 Clock::time_point end, Result* out);

  const Config& cfg_;
  const HashPicker& picker_;
  std::vector<std::unique_ptr<index_pb::IndexService::Stub>> stubs_;
  std::atomic<int64_t> completed_{0};
};

// Tells how a long step goes, on standard error so the table stays clean: on
// a terminal one line rewritten every second, otherwise a line every 5 s.
class Progress {
 public:
  Progress(std::string label, std::function<std::string()> status);
  ~Progress();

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

// Runs `driver` with a progress line labelled `label`.
Result RunWithProgress(Driver& driver, const std::string& label, const std::string& method);

// The table: a header and one row per run.
void PrintHeader();
void PrintRow(const std::string& label, const Config& cfg, const std::string& method,
              Result& result);

// CPU time a process has used, in seconds: in all (threads that have ended
// included), and in its live threads named `thread_name`. Zeros when the
// process cannot be read.
struct CpuSeconds {
  double total = 0;
  double named = 0;
};
CpuSeconds ProcessCpu(pid_t pid, const std::string& thread_name);

// What the runs of one server measured.
struct Series {
  Series(std::string label, std::string target, std::vector<pid_t> pids = {})
      : label(std::move(label)), target(std::move(target)), pids(std::move(pids)) {}
  std::string label;
  std::string target;
  // The processes serving `target`; their CPU is measured when given.
  std::vector<pid_t> pids;
  std::vector<double> rates, p50s, p99s;
  // CPU per call, microseconds, one value per run (the warm-up included):
  // the serving processes, the part of it spent applying queued writes, and
  // this process generating the load.
  std::vector<double> server_us, apply_us, load_us;
  int64_t calls = 0, failed = 0;
};

double Median(std::vector<double> v);

// The addresses in a comma-separated target list ("a:1,b:2"); a load driven
// at several spreads its connections over them in turn.
std::vector<std::string> Targets(const std::string& targets);

// Runs the series in alternation, `pairs` rounds, the order turned around
// every other round so that no server always runs first; a table row each.
void Alternate(const Config& cfg, const HashPicker& picker, std::vector<Series*> series,
               int pairs);

// "<label> median of N: ... calls/s, p50 ..., p99 ...", and the CPU a call
// when it was measured.
void Summarize(const Series& s);

// What the CPU a call says of `served` against `ceiling`: both served on the
// same cores as the load, so the calls/s that CPU alone allows the one over
// the other. Prints nothing unless both were measured.
void CompareCpu(const Series& served, const Series& ceiling);

// Registers node ids 1..cfg.node_ids and writes the first cfg.prefill hashes
// for each of them, in writeKeys batches, with a progress line. Returns the
// entries sent.
int64_t Prefill(const Config& cfg, const std::string& target);

// Registers edge nodes 1..nodes of `group` at 127.0.0.1; failures on stderr.
void RegisterHolders(index_pb::IndexService::Stub& stub, int nodes, uint64_t group);
// RegisterHolders for cfg.node_ids and cfg.group on every node of `target`.
void RegisterHoldersEverywhere(const Config& cfg, const std::string& target);

// Sends `req` as one writeKeys call unless it is empty, adds its entries to
// `sent` and clears it; a failed call is reported on stderr as "<what> failed".
void SendWriteKeys(index_pb::IndexService::Stub& stub, index_pb::WriteKeysRequest& req,
                   std::atomic<int64_t>& sent, const char* what);

// Whether a gRPC server answers at `target` within `limit` (a TLS one only
// when its certificate is good for cfg's TLS settings of the target).
bool Reachable(const Config& cfg, const std::string& target, std::chrono::seconds limit);

}  // namespace tarsk::bench

#endif  // TARSK_TOOLS_BENCH_LOAD_H_
