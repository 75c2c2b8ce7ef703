/*
 * Drives NodeStatusExecutor with a scripted host probe, a clock moved by hand and, where a call is
 * needed, a local control plane. Options() ties the fixture's members to the executor, so a test
 * changes a probe result, now_ or client_ and the next Build() or Update() works with it. Build()
 * is judged by the NodeStatus it returns and the samples it leaves in values_, Update() and
 * Listen() by the status lines the control plane has recorded. The Listen() tests join the
 * listener thread before they read the probe, which has no lock.
 */
#include "nodes/node_status_executor.h"

#include <gtest/gtest.h>

#include <thread>

#include "configs/index_node_config.h"
#include "events/events.h"
#include "rpc/rpc_client.h"
#include "test_support/control_plane.h"
#include "test_support/wait.h"

namespace tarsk::nodes {
namespace {

using test_support::LocalControlPlane;
using test_support::WaitUntil;

// A made-up host; every measurement can be made to fail.
class FakeProbe : public HostProbe {
 public:
  // A percentage, while the document carries a fraction: 25.0 here becomes CPUUsage 0.25.
  base::Result<double> cpu = 25.0;
  base::Result<int> logical = 8;
  base::Result<int> physical = 4;
  base::Result<MemoryStat> memory = MemoryStat{1000, 100, 50, 250, 600};
  base::Result<LoadAvg> load = LoadAvg{1.5, 1.25, 0.75};
  base::Result<std::vector<Mount>> mounts = std::vector<Mount>{{"/dev/sda1", "/", "ext4"}};
  // DiskTotal is the 400. The other two numbers agree with each other, 100 of 400 being 25
  // percent, and DiskMaxUsage is expected as 0.25.
  DiskUsage usage{400, 100, 25};
  // The sampling windows asked for, in call order; the Listen() tests look at the first and
  // second.
  std::vector<absl::Duration> cpu_samples;

  base::Result<double> CpuPercent(absl::Duration sample) override {
    cpu_samples.push_back(sample);
    return cpu;
  }
  base::Result<int> LogicalCpus() override { return logical; }
  base::Result<int> PhysicalCores() override { return physical; }
  // Differs from the logical (8) and physical (4) counts, so the "cores":2 in the queued CPU
  // sample can be traced to this call.
  int UsableCpus() override { return 2; }
  base::Result<MemoryStat> Memory() override { return memory; }
  base::Result<LoadAvg> Load() override { return load; }
  base::Result<std::vector<Mount>> Mounts() override { return mounts; }
  base::Result<DiskUsage> Usage(const std::string&) override { return usage; }
  base::Result<std::string> Hostname() override { return std::string("host-1"); }
  base::Result<std::string> ExePath() override { return std::string("/opt/tarsk/bin/tarsk-index"); }
};

class NodeStatusExecutorTest : public ::testing::Test {
 protected:
  // The result points into the fixture, so an executor must not outlive it. The probe is the one
  // held at the time of the call: after replacing probe_, call Options() again. The clock and the
  // client are looked up anew whenever the executor asks.
  NodeStatusOptions Options() {
    NodeStatusOptions options;
    options.probe = probe_;
    options.values = &values_;
    options.now = [this] { return now_; };
    options.client = [this]() -> base::Result<rpc::RPCClient*> {
      // Turns a missing client into an error result, which lets a test run cycles that end before
      // the call.
      if (client_ == nullptr) return base::Error::New("no client");
      return client_.get();
    };
    return options;
  }

  void Connect(const LocalControlPlane& plane) {
    auto client = rpc::RPCClient::New(plane.ClientConfig());
    ASSERT_TRUE(client.ok());
    client_ = std::move(*client);
  }

  // Empties the queue while reading it, so a second call returns just the samples queued since the
  // first.
  std::vector<std::string> QueuedItems() {
    std::vector<std::string> items;
    while (auto v = values_.TryTake()) items.push_back(v->Item + " " + v->ValueJSON);
    return items;
  }

  std::shared_ptr<FakeProbe> probe_ = std::make_shared<FakeProbe>();
  monitor::ValueQueue values_;
  absl::Time now_ = absl::FromUnixSeconds(1700000000);
  std::unique_ptr<rpc::RPCClient> client_;
};

// client_ stays null here: building the document needs no control plane, and Error is still empty.
TEST_F(NodeStatusExecutorTest, BuildsTheDocumentAndQueuesSamples) {
  NodeStatusExecutor executor(Options());
  NodeStatus s = executor.Build();
  EXPECT_EQ(s.BuildVersion, "1.0.1");
  // One byte for each part, highest first, with the absent fourth part as 0: 1 * 16777216 + 0 *
  // 65536 + 1 * 256 + 0 = 16777472.
  EXPECT_EQ(s.BuildVersionCode, 16777472u);
  EXPECT_EQ(s.OS, "linux");
  EXPECT_TRUE(s.IsActive);
  EXPECT_EQ(s.Hostname, "host-1");
  EXPECT_EQ(s.ExePath, "/opt/tarsk/bin/tarsk-index");
  EXPECT_DOUBLE_EQ(s.CPUUsage, 0.25);
  EXPECT_DOUBLE_EQ(s.MemoryUsage, 0.6);  // 1000 - 100 - 50 - 250 in use
  EXPECT_EQ(s.MemoryTotal, 1000u);
  EXPECT_DOUBLE_EQ(s.Load1m, 1.5);
  EXPECT_EQ(s.DiskTotal, 400u);
  EXPECT_DOUBLE_EQ(s.DiskMaxUsage, 0.25);
  EXPECT_EQ(s.DiskMaxUsagePartition, "/");
  EXPECT_EQ(s.UpdatedAt, 1700000000);
  EXPECT_EQ(s.Timestamp, s.UpdatedAt);
  // With no call recorded yet the rate reads 100, not 0.
  EXPECT_EQ(s.APISuccessPercent, 100);
  EXPECT_EQ(s.Error, "");
  // Comparing whole strings pins the order of the samples, the alphabetical order of their keys
  // and the way numbers are written.
  EXPECT_EQ(QueuedItems(),
            (std::vector<std::string>{R"(cpu {"cores":2,"usage":0.25})",
                                      R"(memory {"total":1000,"usage":0.6,"used":600})",
                                      R"(load {"load15m":0.75,"load1m":1.5,"load5m":1.25})"}));
}

// Breaks one or two measurements per row and checks whether the failure reaches Error and which
// samples are still queued. One failed step does not keep the others from running.
TEST_F(NodeStatusExecutorTest, MeasurementFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeProbe&)> break_probe;
    // The expected final Error; an empty string means the failure goes unreported.
    const char* error;
    std::vector<std::string> items;  // queued sample kinds
  };
  const Case cases[] = {
      {"cpu",
       [](FakeProbe& p) { p.cpu = base::Error::New("no /proc/stat"); },
       "cpu.Percent(): no /proc/stat",
       {"memory", "load"}},
      {"load",
       [](FakeProbe& p) { p.load = base::Error::New("getloadavg failed"); },
       "getloadavg failed",
       {"cpu", "memory"}},
      {"later failure overwrites",
       [](FakeProbe& p) {
         // The CPU is measured before the load and both write the same Error field, so "second"
         // replaces the CPU message.
         p.cpu = base::Error::New("first");
         p.load = base::Error::New("second");
       },
       "second",
       {"memory"}},
      {"memory is silent",
       [](FakeProbe& p) { p.memory = base::Error::New("x"); },
       "",
       {"cpu", "load"}},
      {"mounts leave disk zero",
       [](FakeProbe& p) { p.mounts = base::Error::New("x"); },
       "",
       {"cpu", "memory", "load"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new probe per row keeps one row's failure out of the next. It has to be in place before
    // Options() picks it up.
    probe_ = std::make_shared<FakeProbe>();
    c.break_probe(*probe_);
    NodeStatusExecutor executor(Options());
    NodeStatus s = executor.Build();
    EXPECT_EQ(s.Error, c.error);
    std::vector<std::string> kinds;
    // Keeps the text before the first space, so "cpu {...}" becomes "cpu". Draining the queue here
    // also leaves it empty for the next row.
    for (const std::string& item : QueuedItems()) kinds.push_back(item.substr(0, item.find(' ')));
    EXPECT_EQ(kinds, c.items);
    if (!probe_->load.ok()) EXPECT_EQ(s.Load1m + s.Load5m + s.Load15m, 0);
    if (!probe_->mounts.ok()) EXPECT_EQ(s.DiskTotal, 0u);
  }
}

// Follows the refresh of the core counts by moving now_. The limit is strict: they are still 0 at
// exactly 300 s and are measured at 301 s.
TEST_F(NodeStatusExecutorTest, CoreCountsAfterThreeHundredSeconds) {
  NodeStatusExecutor executor(Options());
  EXPECT_EQ(executor.Build().CPULogicalCount, 0);
  now_ += absl::Seconds(300);
  EXPECT_EQ(executor.Build().CPUPhysicalCount, 0);
  now_ += absl::Seconds(1);
  NodeStatus measured = executor.Build();
  EXPECT_EQ(measured.CPULogicalCount, 8);
  EXPECT_EQ(measured.CPUPhysicalCount, 4);
  // Cached until the next 300 s have passed.
  probe_->logical = 16;
  now_ += absl::Seconds(10);
  EXPECT_EQ(executor.Build().CPULogicalCount, 8);
  // The last count was taken at 301 s and the clock now stands at 611 s, so 310 s have passed and
  // the new value 16 is read.
  now_ += absl::Seconds(300);
  EXPECT_EQ(executor.Build().CPULogicalCount, 16);
  // A failing count stops the CPU step: no sample, error set.
  probe_->physical = base::Error::New("no topology");
  now_ += absl::Seconds(301);
  // Throws away the samples of the earlier builds, so that front() below belongs to the failing
  // one.
  QueuedItems();
  NodeStatus failed = executor.Build();
  EXPECT_EQ(failed.Error, "cpu.Counts(): no topology");
  // A CPU sample would come first, so memory at the front shows that none was queued.
  EXPECT_EQ(QueuedItems().front().substr(0, 6), "memory");
}

TEST_F(NodeStatusExecutorTest, SendsTheDocument) {
  LocalControlPlane plane;
  Connect(plane);
  // Must be set before Update(); the 42 comes back as indexNodeId in the report.
  configs::SetCurrentIndexNodeConfig({42, true, {}, 8001});
  NodeStatusExecutor executor(Options());
  executor.Update();
  auto reports = plane.Lines("status");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["indexNodeId"], 42);
  EXPECT_EQ(reports[0]["status"]["buildVersion"], "1.0.1");
  EXPECT_EQ(reports[0]["status"]["cpuUsage"], 0.25);
}

TEST_F(NodeStatusExecutorTest, CallStatisticsShowFromTheSeventhReport) {
  // No client: every cycle ends before the call and records nothing.
  NodeStatusExecutor without_client(Options());
  // Eight cycles are more than the six that make statistics show below, so a rate still at 100
  // proves nothing was recorded.
  for (int i = 0; i < 8; ++i) without_client.Update();
  EXPECT_EQ(without_client.Build().APISuccessPercent, 100);

  // A control plane that refuses every call: each cycle records a failure.
  LocalControlPlane plane;
  auto client = rpc::RPCClient::New(plane.ClientConfig("wrong-secret"));
  ASSERT_TRUE(client.ok());
  client_ = std::move(*client);
  NodeStatusExecutor executor(Options());
  // Build() runs before Update(), so report n sees n - 1 recorded calls. The sixth sees five
  // failures and still shows the defaults; the seventh sees six and shows 0 percent.
  for (int report = 1; report <= 6; ++report) {
    NodeStatus s = executor.Build();
    EXPECT_EQ(s.APISuccessPercent, 100) << report;
    EXPECT_EQ(s.APIAvgCostSeconds, 0) << report;
    executor.Update();
  }
  NodeStatus seventh = executor.Build();
  EXPECT_EQ(seventh.APISuccessPercent, 0);
  // Refused calls are timed too, so the average cost is above zero.
  EXPECT_GT(seventh.APIAvgCostSeconds, 0);
}

TEST_F(NodeStatusExecutorTest, ListenReportsAtOnceAndStopsOnQuit) {
  LocalControlPlane plane;
  Connect(plane);
  NodeStatusOptions options = Options();
  // Far longer than the test runs, so the one report must come from the start of Listen() and not
  // from a tick.
  options.interval = absl::Hours(1);
  NodeStatusExecutor executor(options);
  std::thread listener([&] { executor.Listen(); });
  ASSERT_TRUE(WaitUntil([&] { return plane.Lines("status").size() == 1; }));
  // Ends Listen() in the middle of its hour-long wait; join() below depends on that.
  events::Notify(events::kQuit);
  listener.join();
  EXPECT_EQ(plane.Lines("status").size(), 1u);
  // The first cycle samples the CPU over 100 ms; later ones do not wait.
  ASSERT_FALSE(probe_->cpu_samples.empty());
  EXPECT_EQ(probe_->cpu_samples[0], absl::Milliseconds(100));
}

// With a 1 ms interval, three reports show that the ticks repeat. The loop is ended by Stop() this
// time, not by the quit event.
TEST_F(NodeStatusExecutorTest, ListenTicks) {
  LocalControlPlane plane;
  Connect(plane);
  NodeStatusOptions options = Options();
  options.interval = absl::Milliseconds(1);
  NodeStatusExecutor executor(options);
  std::thread listener([&] { executor.Listen(); });
  ASSERT_TRUE(WaitUntil([&] { return plane.Lines("status").size() >= 3; }));
  executor.Stop();
  listener.join();
  // Three reports have gone out, each with its own CPU measurement, so a second entry exists.
  EXPECT_EQ(probe_->cpu_samples[1], absl::ZeroDuration());
}

}  // namespace
}  // namespace tarsk::nodes
