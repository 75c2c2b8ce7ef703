/*
 * Drives asynchronous gRPC calls at index servers and turns them into rate, latency and CPU
 * figures. Driver::Run starts worker threads, each owning a completion queue and a fixed set of
 * call slots; a finished slot is issued again until the end time, and the threads' results are
 * merged once they are joined. Measure reads CPU times just before and after such a run and adds
 * one value per run to a Series, whose medians Summarize and CompareCpu print. While a run or a
 * prefill goes on, a Progress thread polls an atomic counter that the working threads raise.
 */
#include "bench/load.h"

#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "base/files.h"
#include "stores/key_store_manager.h"

namespace tarsk::bench {

std::string Thousands(int64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits is left: 1234567 gets one at i = 1 (six
    // left) and one at i = 4 (three left). The test for '-' keeps -123456 from becoming
    // "-,123,456".
    if (i > 0 && digits[i - 1] != '-' && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// ---- HashPicker ----

HashPicker::HashPicker(const Config& cfg) : n_(cfg.hashes) {
  // The empty cdf_ is what tells Pick to draw uniformly, so any name other than "zipf" means
  // uniform.
  if (cfg.distribution != "zipf") return;
  // The cumulative weights of ranks 1..n; a draw is a search for a uniform
  // number in them. Rank r is hash number r-1, so the prefilled hashes are
  // also the popular ones.
  cdf_.resize(static_cast<size_t>(n_));
  double sum = 0;
  for (int64_t r = 1; r <= n_; ++r) {
    sum += 1.0 / std::pow(static_cast<double>(r), cfg.zipf_exponent);
    cdf_[static_cast<size_t>(r - 1)] = sum;
  }
  // Dividing by the total makes the last entry 1. With three hashes and exponent 1 the sums 1,
  // 1.5, 1.833 become about 0.545, 0.818, 1.
  for (double& c : cdf_) c /= sum;
}

int64_t HashPicker::Pick(std::mt19937_64& rng) const {
  // n_ is the divisor here, so a uniform picker needs cfg.hashes above zero.
  if (cdf_.empty()) return static_cast<int64_t>(rng() % static_cast<uint64_t>(n_));
  const double u = std::uniform_real_distribution<double>(0, 1)(rng);
  // Finds the first cumulative weight not below u: with 0.545, 0.818, 1 a draw of 0.6 gives index
  // 1, the second most popular hash. The clamp below keeps the result a valid hash number even if
  // the search ran off the end.
  const auto it = std::lower_bound(cdf_.begin(), cdf_.end(), u);
  return std::min<int64_t>(it - cdf_.begin(), n_ - 1);
}

// ---- Result ----

double Result::PercentileMs(double p) {
  if (latencies_us.empty()) return 0;
  // The rank is cut down to a whole index, with no interpolation: for 100 samples p = 0.99 gives
  // 98.01, so index 98 of the sorted order.
  const size_t k = static_cast<size_t>(p * static_cast<double>(latencies_us.size() - 1));
  // Puts just the k-th value in its sorted place, which is cheaper than a full sort. The samples
  // stay the same set, so further calls with another p are still right.
  std::nth_element(latencies_us.begin(), latencies_us.begin() + static_cast<long>(k),
                   latencies_us.end());
  return latencies_us[k] / 1000.0;
}

// Sums the non-OK counts. Those calls are also in `calls` and latencies_us, so a failure is part
// of the rate and of the percentiles.
int64_t Result::Failed() const {
  int64_t n = 0;
  for (auto [code, count] : errors) n += count;
  return n;
}

// ---- Driver ----

// One in-flight call slot.
struct Driver::Call {
  // Replaced on every issue, because a ClientContext serves one RPC only.
  std::unique_ptr<grpc::ClientContext> ctx;
  grpc::Status status;
  Clock::time_point start;
  // gRPC fills the response and the status while the call runs, so the slot must stay at its
  // address until its tag comes back from the queue.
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

// Empty pieces are dropped, so "a:1,,b:2," gives two targets. Spaces are kept as part of a name.
std::vector<std::string> Targets(const std::string& targets) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= targets.size()) {
    const size_t comma = targets.find(',', start);
    const size_t end = comma == std::string::npos ? targets.size() : comma;
    if (end > start) out.push_back(targets.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Keeps references to `cfg` and `picker`, so both must outlive the driver.
Driver::Driver(const Config& cfg, const HashPicker& picker, const std::string& target)
    : cfg_(cfg), picker_(picker) {
  // Several targets (index nodes sharing one store) take the channels in turn.
  const std::vector<std::string> targets = Targets(target);
  for (int i = 0; i < cfg.channels; ++i) {
    grpc::ChannelArguments args;
    // gRPC lets channels with the same target and arguments share a connection; a differing
    // argument prevents that.
    args.SetInt("grpc.channel_id", i);  // distinct channels, distinct connections
    // -1 lifts gRPC's limit on the size of a received message.
    args.SetMaxReceiveMessageSize(-1);
    // Channel i goes to target i modulo their number: four channels over three targets give the
    // first target two, and with fewer channels than targets the last ones get no calls.
    stubs_.push_back(index_pb::IndexService::NewStub(
        Dial(cfg, targets[static_cast<size_t>(i) % targets.size()], args)));
  }
}

Driver::~Driver() = default;

// Resets the shared counter and hands out the shared stubs, so one run at a time per driver.
Result Driver::Run(const std::string& method) {
  completed_ = 0;
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized, so each thread can write its own element
  // without a lock.
  std::vector<Result> results(static_cast<size_t>(cfg_.threads));
  const auto seconds = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  // Both limits are fixed here once, so all threads measure the same window.
  const Clock::time_point measure_from = Clock::now() + seconds(cfg_.warmup);
  const Clock::time_point end = measure_from + seconds(cfg_.duration);
  for (int t = 0; t < cfg_.threads; ++t) {
    threads.emplace_back([&, t] { RunThread(t, method, measure_from, end, &results[t]); });
  }
  for (auto& th : threads) th.join();
  Result all;
  // The nominal length of the window, not the time elapsed: RunThread leaves out calls that finish
  // after it, so the rate divides by the time in which they could count.
  all.seconds = cfg_.duration;
  for (auto& r : results) {
    all.calls += r.calls;
    all.latencies_us.insert(all.latencies_us.end(), r.latencies_us.begin(), r.latencies_us.end());
    for (auto [code, n] : r.errors) all.errors[code] += n;
  }
  return all;
}

// Starts one RPC in an idle slot. The slot's address is the tag, which is how RunThread finds the
// slot again when the call completes.
void Driver::Issue(grpc::CompletionQueue* cq, Call* call, const std::string& method,
                   std::mt19937_64& rng, int64_t seq) {
  call->ctx = std::make_unique<grpc::ClientContext>();
  // Also bounds how long a run can drag on after its end, since RunThread waits for the calls
  // still open.
  call->ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  // The caller raises seq by one per call, so a thread's calls go round the channels in turn.
  auto& stub = stubs_[static_cast<size_t>(seq) % stubs_.size()];
  const uint64_t node = 1 + rng() % static_cast<uint64_t>(cfg_.node_ids);
  const uint64_t expires = static_cast<uint64_t>(std::time(nullptr)) + 86400;
  std::string m = method;
  // With read_ratio 0.8 the draws 0 to 799 of 1000 become reads and the rest writes.
  if (m == "mixed") m = (rng() % 1000) < cfg_.read_ratio * 1000 ? "read" : "write";
  // Taken before the request is built, so the latency includes building and serializing it.
  call->start = Clock::now();
  if (m == "write") {
    index_pb::WriteKeyRequest req;
    req.set_nodeid(node);
    req.set_hash(HashOf(picker_.Pick(rng), cfg_.hash_len));
    req.set_expiresat(expires);
    call->write_rpc = stub->AsyncwriteKey(call->ctx.get(), req, cq);
    // Asks for the response and the status; the tag reaches the queue when both are in, whether
    // the call succeeded or not.
    call->write_rpc->Finish(&call->write_resp, &call->status, call);
  } else if (m == "writes") {
    index_pb::WriteKeysRequest req;
    // Every entry draws its own node and hash, so a batch may hold the same pair twice.
    for (int i = 0; i < cfg_.batch; ++i) {
      auto* one = req.add_requests();
      one->set_nodeid(1 + rng() % static_cast<uint64_t>(cfg_.node_ids));
      one->set_hash(HashOf(picker_.Pick(rng), cfg_.hash_len));
      one->set_expiresat(expires);
    }
    call->writes_rpc = stub->AsyncwriteKeys(call->ctx.get(), req, cq);
    call->writes_rpc->Finish(&call->writes_resp, &call->status, call);
  } else if (m == "read") {
    index_pb::ReadKeyRequest req;
    // RegisterHolders uses the ids 1 to node_ids and writes draw from the same range, so with
    // three nodes the reader is node 4.
    req.set_nodeid(static_cast<uint64_t>(cfg_.node_ids) + 1);  // never a holder itself
    req.set_nodegroupid(cfg_.group);
    req.set_hash(HashOf(picker_.Pick(rng), cfg_.hash_len));
    call->read_rpc = stub->AsyncreadKey(call->ctx.get(), req, cq);
    call->read_rpc->Finish(&call->read_resp, &call->status, call);
  } else if (m == "delete") {
    index_pb::DeleteKeyRequest req;
    req.set_nodeid(node);
    req.set_hash(HashOf(picker_.Pick(rng), cfg_.hash_len));
    call->delete_rpc = stub->AsyncdeleteKey(call->ctx.get(), req, cq);
    call->delete_rpc->Finish(&call->delete_resp, &call->status, call);
  } else {
    // Any method name not matched above ends here as a registration.
    index_pb::RegisterNodeRequest req;
    req.set_nodeid(node);
    req.set_nodegroupid(cfg_.group);
    req.set_nodeip("127.0.0.1");
    call->register_rpc = stub->AsyncregisterNode(call->ctx.get(), req, cq);
    call->register_rpc->Finish(&call->register_resp, &call->status, call);
  }
}

void Driver::RunThread(int t, const std::string& method, Clock::time_point measure_from,
                       Clock::time_point end, Result* out) {
  grpc::CompletionQueue cq;
  // The seed depends on the thread number alone, so thread t draws the same random sequence in
  // every run.
  std::mt19937_64 rng(0x5eed + static_cast<uint64_t>(t));
  // The remainder goes to the first threads: 64 calls over 3 threads make 22, 21 and 21. A thread
  // has at least one slot, so concurrency 2 with 4 threads still puts 4 calls in flight.
  const int slots = std::max(
      1, cfg_.concurrency / cfg_.threads + (t < cfg_.concurrency % cfg_.threads ? 1 : 0));
  // Must not grow afterwards: the addresses of the elements are the tags of open calls.
  std::vector<Call> calls(static_cast<size_t>(slots));
  // Starting at t sets the threads off on different channels.
  int64_t seq = t;
  for (auto& c : calls) Issue(&cq, &c, method, rng, seq++);
  int in_flight = slots;
  // Room for about a million samples up front, so that the vector seldom has to be moved during
  // the measured time.
  out->latencies_us.reserve(1 << 20);
  void* tag;
  bool ok;
  // For a unary Finish the outcome is in the slot's status, so `ok` is not looked at.
  while (in_flight > 0 && cq.Next(&tag, &ok)) {
    auto* call = static_cast<Call*>(tag);
    const auto now = Clock::now();
    // Relaxed order is enough for a bare count: nothing else is read on the strength of it while
    // the run goes on.
    completed_.fetch_add(1, std::memory_order_relaxed);
    // A call counts only when it lies wholly inside the window. One begun in the warm-up or
    // finished after the end is left out, though completed_ has it.
    if (call->start >= measure_from && now <= end) {
      ++out->calls;
      out->latencies_us.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - call->start).count()));
      if (!call->status.ok()) ++out->errors[call->status.error_code()];
    }
    // Reusing the slot at once keeps the concurrency steady. After the end, slots retire one by
    // one and the loop stops when none is in flight.
    if (now < end) {
      Issue(&cq, call, method, rng, seq++);
    } else {
      --in_flight;
    }
  }
  // A completion queue must be shut down and then drained until Next returns false before it is
  // destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

// ---- Progress ----

Progress::Progress(std::string label, std::function<std::string()> status)
    : label_(std::move(label)), status_(std::move(status)), tty_(::isatty(STDERR_FILENO) == 1) {
  // Started last, when the other members are ready. The thread calls status_ itself, so whatever
  // status_ reads must be fit for use from another thread.
  thread_ = std::thread([this] {
    const auto every = tty_ ? std::chrono::seconds(1) : std::chrono::seconds(5);
    const auto start = Clock::now();
    std::unique_lock<std::mutex> lock(mu_);
    // The wait returns false when the interval runs out and true once done_ is set, so a step
    // shorter than one interval prints nothing.
    while (!cv_.wait_for(lock, every, [this] { return done_; })) {
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      // On a terminal \r goes back to the start of the line and \x1b[K clears what a longer
      // earlier text left behind.
      std::fprintf(stderr, tty_ ? "\r%s: %.0fs, %s\x1b[K" : "%s: %.0fs, %s\n", label_.c_str(),
                   secs, status_().c_str());
      std::fflush(stderr);
      printed_ = true;
    }
  });
}

Progress::~Progress() {
  {
    // Setting done_ under the lock keeps the thread from missing the wake-up between its check and
    // its wait.
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // printed_ can be read without the lock, because the thread has been joined.
  if (tty_ && printed_) std::fprintf(stderr, "\r\x1b[K");
}

Result RunWithProgress(Driver& driver, const std::string& label, const std::string& method) {
  const auto start = Clock::now();
  // Destroyed after Run has returned, so the progress line is gone before the caller prints its
  // row. The status function refers to `start` and `driver`, which both outlive it.
  Progress progress(label, [&] {
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const int64_t done = driver.Completed();
    return Thousands(done) + " calls (" +
           Thousands(static_cast<int64_t>(static_cast<double>(done) / std::max(secs, 1e-9))) +
           "/s)";
  });
  return driver.Run(method);
}

// ---- table ----

void PrintHeader() {
  std::printf("%-20s %-7s %5s %10s %11s %8s %8s %8s %9s %8s  %s\n", "server", "method", "conc",
              "calls/s", "elements/s", "p50 ms", "p90 ms", "p99 ms", "max ms", "non-OK",
              "non-OK by code");
}

void PrintRow(const std::string& label, const Config& cfg, const std::string& method,
              Result& r) {
  const double rps = r.Rate();
  const double max = r.latencies_us.empty()
                         ? 0
                         : *std::max_element(r.latencies_us.begin(), r.latencies_us.end()) / 1000.0;
  // A writes call carries cfg.batch elements: 50 calls/s in batches of 100 show as 5000
  // elements/s.
  std::printf("%-20s %-7s %5d %10.0f %11.0f %8.3f %8.3f %8.3f %9.3f %8lld ", label.c_str(),
              method.c_str(), cfg.concurrency, rps, method == "writes" ? rps * cfg.batch : rps,
              r.PercentileMs(0.50), r.PercentileMs(0.90), r.PercentileMs(0.99), max,
              static_cast<long long>(r.Failed()));
  for (auto [code, n] : r.errors) std::printf(" [code %d: %lld]", code, static_cast<long long>(n));
  std::printf("\n");
  std::fflush(stdout);
}

// ---- prefill ----

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
  return v[v.size() / 2];
}

namespace {

// The utime + stime of a /proc stat file, in seconds, and the name between
// its parentheses; false when it cannot be read.
bool ReadStat(const std::string& path, double* seconds, std::string* name) {
  base::Result<std::string> text = base::files::ReadFile(path);
  if (!text.ok()) return false;
  const absl::string_view line = *text;
  // A thread name may itself hold spaces and parentheses, so it runs from the first '(' to the
  // last ')', and the fields are split only after that.
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == absl::string_view::npos || close == absl::string_view::npos || close < open) {
    return false;
  }
  *name = std::string(line.substr(open + 1, close - open - 1));
  // After the name come field 3 (the state) on; utime is field 14, stime 15.
  const std::vector<absl::string_view> fields =
      absl::StrSplit(line.substr(close + 1), ' ', absl::SkipEmpty());
  uint64_t utime = 0, stime = 0;
  // fields[0] is field 3, so field n sits at index n - 3: utime at 11 and stime at 12.
  if (fields.size() < 13 || !absl::SimpleAtoi(fields[11], &utime) ||
      !absl::SimpleAtoi(fields[12], &stime)) {
    return false;
  }
  // The kernel counts in clock ticks: at 100 a second, 250 ticks are 2.5 s.
  static const double kTicks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  *seconds = static_cast<double>(utime + stime) / kTicks;
  return true;
}

// Covers all threads of this process, so the progress thread and gRPC's own threads count as load
// too.
double SelfCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

}  // namespace

// Linux keeps at most 15 characters of a thread's name, so a longer `thread_name` would match
// none.
CpuSeconds ProcessCpu(pid_t pid, const std::string& thread_name) {
  CpuSeconds out;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string name;
  if (!ReadStat(dir + "/stat", &out.total, &name)) return {};
  // With an error code the iterator does not throw; if the process goes away during the walk, the
  // loop ends with what was summed so far.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    double seconds = 0;
    // A thread that ended since the listing cannot be read and is passed over.
    if (ReadStat(it->path().string() + "/stat", &seconds, &name) && name == thread_name) {
      out.named += seconds;
    }
  }
  return out;
}

// Makes one run of one server, adds its figures to `s` and prints its row.
static void Measure(const Config& cfg, const HashPicker& picker, Series& s) {
  auto server_cpu = [&s] {
    CpuSeconds sum;
    for (pid_t pid : s.pids) {
      const CpuSeconds one = ProcessCpu(pid, stores::kApplyThreadName);
      sum.total += one.total;
      sum.named += one.named;
    }
    return sum;
  };
  Driver driver(cfg, picker, s.target);
  // The server's readings enclose the load's, and the driver is built before both, so setting up
  // its channels is not charged to the calls.
  const CpuSeconds server_before = server_cpu();
  const double load_before = SelfCpuSeconds();
  Result r = RunWithProgress(driver, s.label, cfg.method);
  const double load_after = SelfCpuSeconds();
  const CpuSeconds server_after = server_cpu();
  // Every call of the run, warm-up included, against the CPU of the whole run.
  if (const double calls = static_cast<double>(driver.Completed()); calls > 0) {
    // Seconds to microseconds per call: 2 s of CPU over 100000 calls is 20 us.
    s.load_us.push_back((load_after - load_before) * 1e6 / calls);
    if (!s.pids.empty()) {
      s.server_us.push_back((server_after.total - server_before.total) * 1e6 / calls);
      s.apply_us.push_back((server_after.named - server_before.named) * 1e6 / calls);
    }
  }
  s.calls += r.calls;
  s.failed += r.Failed();
  s.rates.push_back(r.Rate());
  s.p50s.push_back(r.PercentileMs(0.50));
  s.p99s.push_back(r.PercentileMs(0.99));
  PrintRow(s.label, cfg, cfg.method, r);
}

// Runs the series in alternation, `pairs` rounds, the order turned around
// every other round so that no server always runs first.
void Alternate(const Config& cfg, const HashPicker& picker, std::vector<Series*> series,
               int pairs) {
  for (int round = 0; round < pairs; ++round) {
    for (Series* s : series) Measure(cfg, picker, *s);
    // Two servers over two rounds run as A B, then B A. `series` is a copy, so the caller's order
    // stays as it was.
    std::reverse(series.begin(), series.end());
  }
}

void Summarize(const Series& s) {
  std::printf("%-20s median of %zu: %.0f calls/s, p50 %.3f ms, p99 %.3f ms", s.label.c_str(),
              s.rates.size(), Median(s.rates), Median(s.p50s), Median(s.p99s));
  if (!s.server_us.empty()) {
    std::printf("; CPU a call: server %.1f us", Median(s.server_us));
    // Left out when the median is zero, as when no thread bore the name of the applying one.
    if (Median(s.apply_us) > 0) std::printf(" (applying writes %.1f us)", Median(s.apply_us));
    std::printf(", load %.1f us", Median(s.load_us));
  }
  std::printf("\n");
}

void CompareCpu(const Series& served, const Series& ceiling) {
  if (served.server_us.empty() || ceiling.server_us.empty()) return;
  // Load CPU is included because server and load share the cores. At 40 us here against 30 us for
  // `ceiling` the ratio printed is 0.75: the same CPU carries three quarters of the calls.
  const double mine = Median(served.server_us) + Median(served.load_us);
  const double theirs = Median(ceiling.server_us) + Median(ceiling.load_us);
  if (mine <= 0) return;
  std::printf(
      "%s / %s by CPU a call, server and load together: %.2f (%.1f us against %.1f us)\n",
      served.label.c_str(), ceiling.label.c_str(), theirs / mine, mine, theirs);
}

// A failed registration is reported and the remaining nodes are still tried.
void RegisterHolders(index_pb::IndexService::Stub& stub, int nodes, uint64_t group) {
  for (int n = 1; n <= nodes; ++n) {
    grpc::ClientContext ctx;
    index_pb::RegisterNodeRequest req;
    req.set_nodeid(static_cast<uint64_t>(n));
    req.set_nodegroupid(group);
    req.set_nodeip("127.0.0.1");
    index_pb::RegisterNodeResponse resp;
    grpc::Status s = stub.registerNode(&ctx, req, &resp);
    if (!s.ok()) std::fprintf(stderr, "register failed: %s\n", s.error_message().c_str());
  }
}

void SendWriteKeys(index_pb::IndexService::Stub& stub, index_pb::WriteKeysRequest& req,
                   std::atomic<int64_t>& sent, const char* what) {
  if (req.requests_size() == 0) return;
  grpc::ClientContext ctx;
  index_pb::WriteKeysResponse resp;
  grpc::Status s = stub.writeKeys(&ctx, req, &resp);
  if (!s.ok()) std::fprintf(stderr, "%s failed: %s\n", what, s.error_message().c_str());
  // Counts entries handed over, including those of a failed call, and has to come before Clear,
  // which empties the request for its next use.
  sent += req.requests_size();
  req.Clear();
}

void RegisterHoldersEverywhere(const Config& cfg, const std::string& target) {
  for (const std::string& t : Targets(target)) {
    auto each = index_pb::IndexService::NewStub(Dial(cfg, t));
    RegisterHolders(*each, cfg.node_ids, cfg.group);
  }
}

int64_t Prefill(const Config& cfg, const std::string& target) {
  // Every node hears the registrations; the entries go through the first.
  RegisterHoldersEverywhere(cfg, target);
  const std::vector<std::string> targets = Targets(target);
  auto stub = index_pb::IndexService::NewStub(Dial(cfg, targets.front()));
  const uint64_t expires = static_cast<uint64_t>(std::time(nullptr)) + 86400;
  // Atomic because the progress thread reads it while this one adds to it.
  std::atomic<int64_t> sent{0};
  Progress progress("prefill", [&] {
    return Thousands(sent) + " of " + Thousands(cfg.prefill * cfg.node_ids) + " entries sent";
  });
  index_pb::WriteKeysRequest req;
  auto flush = [&] { SendWriteKeys(*stub, req, sent, "prefill"); };
  for (int64_t h = 0; h < cfg.prefill; ++h) {
    const std::string hash = HashOf(h, cfg.hash_len);
    for (int n = 1; n <= cfg.node_ids; ++n) {
      auto* one = req.add_requests();
      one->set_nodeid(static_cast<uint64_t>(n));
      one->set_hash(hash);
      one->set_expiresat(expires);
    }
    // Checked after all nodes of a hash are in, so a hash is never split over two calls: with
    // three nodes a batch goes out at 1002 entries.
    if (req.requests_size() >= 1000) flush();
  }
  // Sends the last partial batch; with nothing left it makes no call.
  flush();
  return sent;
}

std::shared_ptr<grpc::Channel> Dial(const Config& cfg, const std::string& target,
                                    const grpc::ChannelArguments& args) {
  // The lookup is by the exact text of the target, so a key in cfg.tls must be spelled as in the
  // target list.
  const auto tls = cfg.tls.find(target);
  base::Result<std::shared_ptr<grpc::Channel>> channel =
      guard::Dial(target, tls == cfg.tls.end() ? guard::ClientTls{} : tls->second, args);
  if (!channel.ok()) {
    std::fprintf(stderr, "tarsk-index-bench: %s\n", channel.error().message().c_str());
    return nullptr;
  }
  return *channel;
}

bool Reachable(const Config& cfg, const std::string& target, std::chrono::seconds limit) {
  auto channel = Dial(cfg, target);
  if (channel == nullptr) return false;
  const auto deadline = std::chrono::system_clock::now() + limit;
  while (true) {
    // Also starts connecting if the channel is idle; without that it would stay idle until the
    // deadline.
    const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) return true;
    // The first failed attempt answers it; retrying would only wait longer.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) return false;
    // Returns at once if the state has already moved on from `state`, so no change is missed
    // between the two calls; false means the deadline passed.
    if (!channel->WaitForStateChange(state, deadline)) return false;
  }
}

}  // namespace tarsk::bench
