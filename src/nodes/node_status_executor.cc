/*
 * Measures the host in a timed loop and sends each result to the control plane as JSON. Listen
 * runs Update once per cycle; Update calls Build, which has four helpers fill parts of one
 * NodeStatus, and then makes the RPC. Other threads reach the loop through the stop signal, the
 * failure text under its mutex and the notification that Listen has finished. The first-cycle
 * flag, the cached core counts and their timestamp have no lock and rely on the cycles running on
 * one thread.
 */
#include "nodes/node_status_executor.h"

#include <atomic>
#include <chrono>

#include "configs/index_node_config.h"
#include "conlog/conlog.h"
#include "consts/consts.h"
#include "events/events.h"
#include "goman/goman.h"
#include "metrics/metrics.h"
#include "nodes/disk_summary.h"
#include "pb/service_index_node.pb.h"
#include "remotelogs/remotelogs.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_utils.h"

namespace tarsk::nodes {
namespace {

constexpr std::string_view kTag = "NODE_STATUS";

// Fixed when the binary is built, so it names the build target, not something the probe measured.
// The values follow Go's GOOS names, and kArch follows GOARCH.
constexpr std::string_view kOS =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "unknown";
#endif

constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#else
        "unknown";
#endif

}  // namespace

// The window is read from options_, not from the parameter, which has been moved from by then;
// this needs options_ to stay declared before api_call_stat_. The clock default must be filled in
// before now() is first called.
NodeStatusExecutor::NodeStatusExecutor(NodeStatusOptions options)
    : options_(std::move(options)), api_call_stat_(options_.call_stat_window) {
  if (!options_.client) options_.client = rpc::SharedRPC;
  if (!options_.probe) options_.probe = NewSystemProbe();
  if (options_.values == nullptr) options_.values = &monitor::SharedValueQueue();
  if (!options_.now) options_.now = absl::Now;
  cpu_updated_time_ = options_.now();
}

void NodeStatusExecutor::Listen() {
  // Subscribe before the first cycle so that a "quit" raised during it still
  // ends the loop. The callback holds the signal, not the executor, because the
  // bus keeps callbacks for the life of the process.
  events::OnKey(events::kQuit, std::nullopt, [stop = stop_] {
    // If the loop was already told to stop, the event adds neither a log line nor a second stop.
    if (stop->stopped()) return;
    remotelogs::Println(kTag, "quit executor");
    stop->Stop();
  });

  is_first_time_ = true;
  cpu_updated_time_ = options_.now();
  // Taken before the first cycle, so the time that cycle uses counts towards the interval. Ticks
  // follow absl::Now even when options_.now is replaced.
  absl::Time next = absl::Now() + options_.interval;
  Update();
  while (!stop_->WaitFor(std::max(next - absl::Now(), absl::ZeroDuration()))) {
    is_first_time_ = false;
    goman::Guard("status report", [this] { Update(); });
    next += options_.interval;
    // Like a ticker with a one-tick buffer: after an overrun the latest missed
    // tick fires at once, earlier ones are dropped.
    absl::Time t = absl::Now();
    // With a 30 s interval, a tick due at 30 whose cycle ends at 100 leaves next at 60; one whole
    // interval fits in the 40 s gap, so next becomes 90 and fires at once. The tick at 60 is
    // dropped and the one after comes at 120.
    if (t > next) {
      absl::Duration rem;
      next += options_.interval * absl::IDivDuration(t - next, options_.interval, &rem);
    }
  }
  // ReportFailure stores its text before it stops the loop, so a stop it caused finds the text
  // here. It is copied out so that the mutex is not held during the RPC.
  std::optional<std::string> failure;
  {
    absl::MutexLock lock(&failure_mu_);
    failure = failure_;
  }
  if (failure) Update(failure);
  // Comes after the last report, because ReportFailure waits for it. A Notification may be
  // notified only once, which is why Listen must not run twice.
  listen_done_.Notify();
}

// The text must be stored before Stop, or Listen could end without seeing it. If Listen is not
// running, this waits out the whole timeout; if it has already finished, this returns at once and
// nothing more is sent. The caller is not told which happened.
void NodeStatusExecutor::ReportFailure(const std::string& failure, absl::Duration timeout) {
  {
    absl::MutexLock lock(&failure_mu_);
    failure_ = failure;
  }
  stop_->Stop();
  listen_done_.WaitForNotificationWithTimeout(timeout);
}

void NodeStatusExecutor::Stop() { stop_->Stop(); }

NodeStatus NodeStatusExecutor::Build() {
  NodeStatus status;
  status.BuildVersion = std::string(consts::kVersion);
  status.BuildVersionCode = VersionToLong(consts::kVersion);
  status.ConfigVersion = 0;
  status.OS = std::string(kOS);
  status.Arch = std::string(kArch);
  status.IsActive = true;
  status.ConnectionCount = 0;

  // Earlier cycles' calls only; this cycle's call is recorded after it is made.
  auto [success_percent, avg_cost] = api_call_stat_.Sum();
  status.APISuccessPercent = success_percent;
  status.APIAvgCostSeconds = avg_cost;

  // A failed lookup of the path or hostname leaves the field empty and does not touch Error.
  if (auto exe = options_.probe->ExePath(); exe.ok()) status.ExePath = *exe;
  if (auto host = options_.probe->Hostname(); host.ok()) status.Hostname = *host;

  // Error holds one message, so a load failure replaces a CPU failure from the same cycle. Memory
  // and disk failures do not set it.
  UpdateCPU(&status);
  UpdateMem(&status);
  UpdateLoad(&status);
  UpdateDisk(&status);

  status.UpdatedAt = absl::ToUnixSeconds(options_.now());
  status.Timestamp = status.UpdatedAt;
  return status;
}

void NodeStatusExecutor::Update(const std::optional<std::string>& failure) {
  NodeStatus status = Build();
  // Applied after Build, so the reason for the failure replaces any measurement error.
  if (failure) {
    status.IsActive = false;
    status.Error = *failure;
  }
  base::Result<std::string> json = status.ToJSON();
  if (!json.ok()) {
    remotelogs::Error(kTag, "serial NodeStatus fail: " + json.error().message());
    return;
  }
  // Returning here, or on a JSON failure above, records nothing in the call statistics; they count
  // only calls that were made.
  base::Result<rpc::RPCClient*> client = options_.client();
  if (!client.ok()) {
    remotelogs::Error(kTag, "failed to open rpc: " + client.error().message());
    return;
  }

  // A steady clock keeps changes of the system time out of the measured cost.
  auto start = std::chrono::steady_clock::now();
  pb::UpdateIndexNodeStatusRequest request;
  std::optional<configs::IndexNodeConfig> config = configs::CurrentIndexNodeConfig();
  // The id is 0 while no configuration is loaded.
  request.set_indexnodeid(config ? config->Id : 0);
  request.set_statusjson(*json);
  pb::RPCSuccess reply;
  auto context = (*client)->Context();
  base::Error err = (*client)->IndexNodeRPC().UpdateIndexNodeStatus(context.get(), request, &reply);
  std::chrono::duration<double> cost = std::chrono::steady_clock::now() - start;
  api_call_stat_.Add(err.ok(), cost.count());
  if (err.ok()) {
    static metrics::Gauge& last = metrics::Default().GetGauge(
        "tarsk_index_status_report_last_success_timestamp_seconds",
        "When the control plane last took a status report, Unix seconds");
    last.Set(static_cast<double>(absl::ToUnixSeconds(absl::Now())));
    return;
  }

  std::string message = "rpc UpdateIndexNodeStatus() failed: " + err.message();
  if (rpc::IsConnError(err)) {
    conlog::Println(kTag, message);
  } else {
    remotelogs::Error(kTag, message);
  }
}

void NodeStatusExecutor::UpdateCPU(NodeStatus* status) {
  absl::Duration sample = is_first_time_ ? absl::Milliseconds(100) : absl::ZeroDuration();
  base::Result<double> percent = options_.probe->CpuPercent(sample);
  if (!percent.ok()) {
    status->Error = "cpu.Percent(): " + percent.error().message();
    return;
  }
  // The probe gives a percentage and the document a fraction: 37.5 becomes 0.375.
  status->CPUUsage = *percent / 100;

  absl::Time now = options_.now();
  if (now - cpu_updated_time_ > options_.counts_refresh) {
    // Set before the counts are read, so after a failure the next try waits another full
    // counts_refresh. The cached pair changes only when both reads succeed; a failure also returns
    // before the "cpu" sample is queued.
    cpu_updated_time_ = now;
    base::Result<int> logical = options_.probe->LogicalCpus();
    if (!logical.ok()) {
      status->Error = "cpu.Counts(): " + logical.error().message();
      return;
    }
    status->CPULogicalCount = *logical;
    base::Result<int> physical = options_.probe->PhysicalCores();
    if (!physical.ok()) {
      status->Error = "cpu.Counts(): " + physical.error().message();
      return;
    }
    status->CPUPhysicalCount = *physical;
    cpu_logical_count_ = *logical;
    cpu_physical_count_ = *physical;
  } else {
    status->CPULogicalCount = cpu_logical_count_;
    status->CPUPhysicalCount = cpu_physical_count_;
  }

  options_.values->Add(
      "cpu", {{"cores", int64_t{options_.probe->UsableCpus()}}, {"usage", status->CPUUsage}});
}

void NodeStatusExecutor::UpdateMem(NodeStatus* status) {
  base::Result<MemoryStat> mem = options_.probe->Memory();
  if (!mem.ok()) return;
  uint64_t used = mem->used;
  if (mem->total > 0) {
    // Buffers and cache count as idle. With total 16, free 4, buffers 1 and cached 3, idle is 8,
    // used is 8 and usage 0.5. The comparison below stops the unsigned subtraction from wrapping
    // when idle exceeds total; the probe's own used figure stays only if total is 0.
    uint64_t idle = mem->free + mem->buffers + mem->cached;
    used = mem->total > idle ? mem->total - idle : 0;
    status->MemoryUsage = static_cast<double>(used) / static_cast<double>(mem->total);
  }
  status->MemoryTotal = mem->total;
  options_.values->Add("memory",
                       {{"usage", status->MemoryUsage}, {"total", mem->total}, {"used", used}});
}

void NodeStatusExecutor::UpdateLoad(NodeStatus* status) {
  base::Result<LoadAvg> load = options_.probe->Load();
  // On failure the three loads stay 0 in the document and no "load" sample is queued.
  if (!load.ok()) {
    status->Error = load.error().message();
    return;
  }
  status->Load1m = load->load1;
  status->Load5m = load->load5;
  status->Load15m = load->load15;
  options_.values->Add(
      "load", {{"load1m", load->load1}, {"load5m", load->load5}, {"load15m", load->load15}});
}

void NodeStatusExecutor::UpdateDisk(NodeStatus* status) {
  base::Result<std::vector<Mount>> mounts = options_.probe->Mounts();
  // A failure is logged rather than put in Error, and the disk fields keep their zero defaults.
  // Unlike the other measurements, disks queue no sample here.
  if (!mounts.ok()) {
    remotelogs::Error(kTag, mounts.error().message());
    return;
  }
  DiskSummary disk = SummarizeDisks(std::move(*mounts), [this](const std::string& mountpoint) {
    return options_.probe->Usage(mountpoint);
  });
  status->DiskTotal = disk.total;
  status->DiskUsage = disk.usage;
  status->DiskMaxUsage = disk.max_usage;
  status->DiskMaxUsagePartition = disk.max_partition;
}

}  // namespace tarsk::nodes
