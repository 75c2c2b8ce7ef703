#include "bench/capacity.h"

#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "bench/load.h"
#include "bench/proc_figures.h"
#include "bench/servers.h"

namespace tarsk::bench {

namespace {

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

uint64_t DiskBytes(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && it->path().string().find(".store/") != std::string::npos) {
      total += it->file_size(ec);
    }
  }
  return total;
}

// A cold start reads its files from the disk, not from the page cache: best
// effort (needs root), said in the output.
bool DropPageCache() {
  ::sync();
  std::ofstream out("/proc/sys/vm/drop_caches");
  out << "3\n";
  out.flush();
  return static_cast<bool>(out);
}

void Register(const std::string& target, int nodes) {
  auto stub = index_pb::IndexService::NewStub(
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  RegisterHolders(*stub, nodes, /*group=*/1);
}

// Writes `hashes` hashes with holders 1..3 in writeKeys batches from
// `threads` threads: holder 1 expires at `soon`, the others in 30 days. Holds
// back while the node's queue is deep, so that nothing is dropped. The
// entries sent.
int64_t Fill(const ChildServer& node, int64_t hashes, int threads, uint64_t soon) {
  const uint64_t later = soon + 30 * 86400;
  std::atomic<int64_t> sent{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> done{false};
  Progress progress("fill", [&] {
    return Thousands(sent) + " of " + Thousands(hashes * 3) + " entries sent" +
           (hold ? ", waiting for the queue" : "");
  });
  std::thread watch([&] {
    while (!done) {
      const double depth = node.Metric("tarsk_index_queue_depth");
      if (depth > 2'000'000) hold = true;
      if (depth >= 0 && depth < 1'000'000) hold = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto stub = index_pb::IndexService::NewStub(
          grpc::CreateChannel(node.target(), grpc::InsecureChannelCredentials()));
      index_pb::WriteKeysRequest req;
      auto flush = [&] {
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SendWriteKeys(*stub, req, sent, "fill");
      };
      for (int64_t h = t; h < hashes; h += threads) {
        const std::string hash = HashOf(h, 32);
        for (int n = 1; n <= 3; ++n) {
          auto* one = req.add_requests();
          one->set_nodeid(static_cast<uint64_t>(n));
          one->set_hash(hash);
          one->set_expiresat(n == 1 ? soon : later);
        }
        if (req.requests_size() >= 999) flush();
      }
      flush();
    });
  }
  for (std::thread& w : workers) w.join();
  done = true;
  watch.join();
  return sent;
}

// Waits until `series` reaches `at_least`, with a progress line; false after `limit`.
bool WaitForMetric(const ChildServer& node, const std::string& label, const std::string& series,
                   double at_least, std::chrono::minutes limit) {
  const auto start = Clock::now();
  Progress progress(label, [&] { return std::to_string(static_cast<int>(Since(start))) + " s"; });
  while (Clock::now() - start < limit) {
    if (node.Metric(series) >= at_least) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// The node's resident memory in MiB: anonymous and file-backed.
void SetMemory(const ChildServer& node, double* anon_mib, double* file_mib) {
  const ProcessMemory m = ReadMemory(node.pid());
  *anon_mib = static_cast<double>(m.anon) / (1 << 20);
  *file_mib = static_cast<double>(m.file) / (1 << 20);
}

struct Row {
  int64_t entries = 0;
  double disk_per_entry = 0;
  // Resident memory: the node's own (anonymous) and mapped files' pages.
  double anon_filled_mib = 0, anon_restarted_mib = 0, anon_served_mib = 0;
  double file_filled_mib = 0, file_restarted_mib = 0, file_served_mib = 0;
  double compaction_debt_gib = 0;  // pending compaction right after the fill
  double open_clean = 0, open_killed = 0, stop_clean = 0;
  double fill_rate = 0, apply_rate = 0;
  double dropped = 0;
  double read_ratio = 0, read_p99x = 0, read_rate = 0;
  double zipf_ratio = 0, zipf_p99x = 0, zipf_rate = 0;
  double write_ratio = 0, write_p99x = 0, write_rate = 0;
  double sweep_rate = 0, sweep_cycle_hours = 0;
  double expired_share_compacted = 0, expired_share_sweep_only = 0;
};

// readKey or writeKey at the configured concurrency, the node against both
// ceilings, alternating; fills rate, ratio to the better ceiling and p99 ratio.
void Serve(const CapacityConfig& cc, const std::string& method, int64_t hashes,
           const std::string& node, const std::string& sync, const std::string& callback,
           double* rate, double* ratio, double* p99x, const std::string& distribution = "uniform") {
  Config cfg;
  cfg.method = method;
  cfg.distribution = distribution;
  cfg.concurrency = cc.concurrency;
  cfg.duration = cc.duration;
  // The node has just started or rewritten its files: let its block cache
  // fill before measuring, as it would be after serving for a while.
  cfg.warmup = cc.warmup;
  cfg.hashes = hashes;
  cfg.node_ids = 3;
  const HashPicker picker(cfg);
  Series served{"node " + method, node}, s{"ceiling (sync)", sync}, c{"ceiling (callback)", callback};
  PrintHeader();
  Alternate(cfg, picker, {&served, &s, &c}, cc.pairs);
  Summarize(served);
  Summarize(s);
  Summarize(c);
  const Series& best = Median(s.rates) >= Median(c.rates) ? s : c;
  *rate = Median(served.rates);
  *ratio = *rate / std::max(Median(best.rates), 1e-9);
  *p99x = Median(served.p99s) / std::max(Median(best.p99s), 1e-9);
}

}  // namespace

int RunCapacity(const CapacityConfig& cc) {
  auto sync = ChildServer::Start("null-sync", "");
  auto callback = ChildServer::Start("null-callback", "");
  if (!sync.ok() || !callback.ok()) {
    std::fprintf(stderr, "tarsk-index-bench: %s\n",
                 (sync.ok() ? callback.error() : sync.error()).message().c_str());
    return 1;
  }
  std::vector<Row> rows;
  bool cache_dropped = true;
  for (int64_t size : cc.sizes) {
    Row row;
    const int64_t hashes = std::max<int64_t>(1, size / 3);
    row.entries = hashes * 3;
    const std::string path = cc.dir + "/n" + std::to_string(row.entries);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::filesystem::create_directories(path + "/configs", ec);
    if (!cc.filter) {
      std::ofstream(path + "/configs/store.yaml") << "local.dropExpiredInCompaction: false\n";
    }
    std::printf("\n== %s entries (%s hashes x 3 holders), compaction filter %s\n",
                Thousands(row.entries).c_str(), Thousands(hashes).c_str(),
                cc.filter ? "on" : "off");
    std::fflush(stdout);
    auto started = ChildServer::Start("node", path);
    if (!started.ok()) {
      std::fprintf(stderr, "tarsk-index-bench: %s\n", started.error().message().c_str());
      return 1;
    }
    std::unique_ptr<ChildServer> node = std::move(*started);
    Register(node->target(), 3);

    // Fill, then wait until everything is applied and compacted.
    const uint64_t soon = static_cast<uint64_t>(std::time(nullptr) + static_cast<int64_t>(cc.expire_after));
    const auto fill_start = Clock::now();
    const int64_t sent = Fill(*node, hashes, cc.fill_threads, soon);
    row.fill_rate = static_cast<double>(sent) / Since(fill_start);
    WaitForMetric(*node, "applying", "tarsk_index_queue_applied_total", static_cast<double>(sent),
                  std::chrono::minutes(60));
    row.apply_rate = static_cast<double>(sent) / Since(fill_start);
    node->Drain(sent);
    row.dropped = node->Metric("tarsk_index_queue_dropped_total");
    row.compaction_debt_gib = node->Metric("tarsk_index_store_pending_compaction_bytes") / (1 << 30);
    SetMemory(*node, &row.anon_filled_mib, &row.file_filled_mib);

    // Cold starts, each with the page cache dropped: after a clean stop here,
    // after a crash at the end.
    // The seconds from process start to serving; negative when it failed.
    auto restart = [&]() -> double {
      cache_dropped = DropPageCache() && cache_dropped;
      const auto t = Clock::now();
      started = ChildServer::Start("node", path);
      if (!started.ok()) {
        std::fprintf(stderr, "tarsk-index-bench: %s\n", started.error().message().c_str());
        return -1;
      }
      node = std::move(*started);
      return Since(t);
    };
    const auto t = Clock::now();
    node.reset();
    row.stop_clean = Since(t);
    if ((row.open_clean = restart()) < 0) return 1;
    SetMemory(*node, &row.anon_restarted_mib, &row.file_restarted_mib);
    row.disk_per_entry = static_cast<double>(DiskBytes(path)) / static_cast<double>(row.entries);
    Register(node->target(), 3);

    // The sweep's pace, and the cycle it implies over what is stored.
    {
      const double v0 = node->Metric("tarsk_index_sweep_visited_total");
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(10));
      row.sweep_rate = (node->Metric("tarsk_index_sweep_visited_total") - v0) / Since(t0);
      row.sweep_cycle_hours = static_cast<double>(row.entries) / std::max(row.sweep_rate, 1e-9) / 3600;
    }

    // Expired holders left on disk. Every file is rewritten within the
    // periodic-compaction period (an hour), which a full compaction stands
    // for; the sweep alone removes at its measured pace.
    while (std::time(nullptr) <= static_cast<time_t>(soon) + 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ::kill(node->pid(), SIGUSR1);
    WaitForMetric(*node, "compacting", "tarsk_bench_forced_compactions_total", 1,
                  std::chrono::minutes(120));
    const double stored = node->Metric("tarsk_index_store_estimated_entries");
    const double live = 2.0 * static_cast<double>(hashes);
    row.expired_share_compacted = stored > 0 ? std::max(0.0, stored - live) / stored : 0;
    const double left = std::max(0.0, static_cast<double>(hashes) - row.sweep_rate * 3600 / 3);
    row.expired_share_sweep_only = left / (live + left);


    Serve(cc, "read", hashes, node->target(), (*sync)->target(), (*callback)->target(),
          &row.read_rate, &row.read_ratio, &row.read_p99x);
    Serve(cc, "read", hashes, node->target(), (*sync)->target(), (*callback)->target(),
          &row.zipf_rate, &row.zipf_ratio, &row.zipf_p99x, "zipf");
    Serve(cc, "write", hashes, node->target(), (*sync)->target(), (*callback)->target(),
          &row.write_rate, &row.write_ratio, &row.write_p99x);
    SetMemory(*node, &row.anon_served_mib, &row.file_served_mib);

    // A crash straight after heavy writing, when the write buffers (and so
    // the log a start must replay) are at their fullest.
    {
      const double applied = node->Metric("tarsk_index_queue_applied_total");
      const int64_t rewritten = Fill(*node, std::min<int64_t>(hashes, 2'000'000), cc.fill_threads,
                                     static_cast<uint64_t>(std::time(nullptr) + 86400));
      WaitForMetric(*node, "applying", "tarsk_index_queue_applied_total",
                    applied + static_cast<double>(rewritten), std::chrono::minutes(10));
    }
    node->Kill();
    if ((row.open_killed = restart()) < 0) return 1;
    node.reset();

    std::printf(
        "disk %.1f B/entry; memory anonymous / file-backed MiB: %.0f / %.0f filled, %.0f / %.0f "
        "restarted, %.0f / %.0f after the load\n"
        "fill %.0f entries/s sent, %.0f/s applied, %.0f dropped; compaction debt %.2f GiB\n"
        "start: %.2f s after a clean stop (the stop took %.2f s), %.2f s after kill -9\n"
        "sweep %.0f entries/s: one cycle %.2f h\n"
        "expired share: %.1f %% after a full compaction, %.1f %% after an hour of the sweep alone\n",
        row.disk_per_entry, row.anon_filled_mib, row.file_filled_mib, row.anon_restarted_mib,
        row.file_restarted_mib, row.anon_served_mib, row.file_served_mib, row.fill_rate,
        row.apply_rate, row.dropped, row.compaction_debt_gib, row.open_clean, row.stop_clean,
        row.open_killed, row.sweep_rate, row.sweep_cycle_hours, 100 * row.expired_share_compacted,
        100 * row.expired_share_sweep_only);
    std::fflush(stdout);
    rows.push_back(row);
  }

  std::printf(
      "\n| entries | disk B/entry | memory MiB anonymous / file-backed: filled, restarted, loaded "
      "| start after stop / kill -9 s | fill sent / applied per s | compaction debt GiB | dropped "
      "| readKey c%d uniform: rate, ratio, p99x | readKey c%d Zipf | writeKey c%d | sweep cycle h "
      "| expired left: compacted / sweep only |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|\n",
      cc.concurrency, cc.concurrency, cc.concurrency);
  for (const Row& r : rows) {
    std::printf(
        "| %s | %.1f | %.0f / %.0f, %.0f / %.0f, %.0f / %.0f | %.2f / %.2f | %s / %s | %.2f | %.0f "
        "| %.0f/s %.2f, %.2fx | %.0f/s %.2f, %.2fx | %.0f/s %.2f, %.2fx | %.2f | %.1f %% / %.1f %% "
        "|\n",
        Thousands(r.entries).c_str(), r.disk_per_entry, r.anon_filled_mib, r.file_filled_mib,
        r.anon_restarted_mib, r.file_restarted_mib, r.anon_served_mib, r.file_served_mib,
        r.open_clean, r.open_killed, Thousands(static_cast<int64_t>(r.fill_rate)).c_str(),
        Thousands(static_cast<int64_t>(r.apply_rate)).c_str(), r.compaction_debt_gib, r.dropped,
        r.read_rate, r.read_ratio, r.read_p99x, r.zipf_rate, r.zipf_ratio, r.zipf_p99x,
        r.write_rate, r.write_ratio, r.write_p99x, r.sweep_cycle_hours,
        100 * r.expired_share_compacted, 100 * r.expired_share_sweep_only);
  }
  std::printf("page cache dropped before each start: %s\n", cache_dropped ? "yes" : "no");
  return 0;
}

}  // namespace tarsk::bench
