// Key store figures: how fast queued writes are applied, and how much
// resident memory the process holds as the entry count grows.
//
//   key_store_bench [--entries N] [--dir DIR] [--report N] [--hash-len N]
//                   [--rate OPS] [--linger-ms MS]
//                   [--reads N --read-from I --read-hashes H --threads T]
//                   [--get-key] [--compact] [--warmup-reads W]
//
// Writes N entries (distinct hashes, 3 holders each) through the operation
// queue exactly as the index service does, keeping the queue fed without
// overflowing it, and prints every report step: entries applied, apply rate
// over the step, and resident memory. It ends with the overall apply rate and
// the CPU time the process spent per applied operation. With --rate the
// operations are offered at that steady rate instead, as a node under
// sustained load sees them, which is where the workers' batching decides
// what an operation costs.
//
// With --reads, N reads follow the writes (--entries 0 reads an existing
// --dir as it is), from T threads, of hashes picked uniformly among hash
// numbers [I, I + H): with I at or past the number of stored hashes, none is
// held, which is what a read costs for an object no edge holds. It prints
// reads/s and CPU time per read, without the network in front. --compact
// rewrites every file first (as the hourly compaction would); --warmup-reads
// fills the engine's block cache before the measured reads.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CLI/CLI.hpp"
#include "benchdata/hashes.h"
#include "fasttime/fasttime.h"
#include "mem/mem.h"
#include "nodestatus/manager.h"
#include "stores/key_store_manager.h"
#include "stores/settings.h"

namespace {

using tarsk::benchdata::HashOf;

// A figure of /proc/self/status in KiB ("VmRSS:", "RssAnon:", "RssFile:").
long StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}
long ResidentKiB() { return StatusKiB("VmRSS:"); }

// CPU time of the whole process so far, user and system.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t entries = 10'000'000;
  uint64_t report = 1'000'000;
  int hash_len = 32;
  std::string dir;
  double rate = 0;
  int linger_ms = -1;
  CLI::App app{"key store apply rate and memory"};
  app.add_option("--entries", entries, "entries to write")->capture_default_str();
  app.add_option("--report", report, "entries per report line")->capture_default_str();
  app.add_option("--hash-len", hash_len, "hash length")->capture_default_str();
  app.add_option("--dir", dir, "data directory (default: a fresh temporary one, removed after)");
  app.add_option("--rate", rate, "offer this many operations a second (0: as fast as applied)");
  app.add_option("--linger-ms", linger_ms, "how long workers let operations gather");
  uint64_t reads = 0, read_from = 0, read_hashes = 0;
  int threads = 2;
  app.add_option("--reads", reads, "reads to make after the writes");
  app.add_option("--read-from", read_from, "first hash number to read");
  app.add_option("--read-hashes", read_hashes, "how many hash numbers to read from (default: "
                                               "the hashes written)");
  app.add_option("--threads", threads, "reading threads")->capture_default_str();
  bool no_hash_filters = false;
  app.add_flag("--no-hash-filters", no_hash_filters, "files without filters of the hashes they hold");
  uint64_t holder_cache_mib = 0;
  bool get_key = false;
  app.add_flag("--get-key", get_key,
               "read as readKey does (one holder picked by the registry) instead of every holder");
  app.add_option("--holder-cache-mib", holder_cache_mib,
                 "memory for the holders of recently read hashes (0: none); reads as --get-key")
      ->capture_default_str();
  uint64_t warmup_reads = 0;
  app.add_option("--warmup-reads", warmup_reads,
                 "reads made before the measured ones, from other seeds, uncounted");
  std::string block_cache = "auto";
  app.add_option("--block-cache-mib", block_cache,
                 "the engine's block cache: MiB (0: none) or auto, as local.blockCacheMiB")
      ->capture_default_str();
  std::string compression = "snappy";
  app.add_option("--compression", compression, "how new files keep their blocks: none, snappy, "
                                                "lz4 or zstd")
      ->capture_default_str();
  bool mmap_reads = false;
  app.add_flag("--mmap-reads", mmap_reads, "read the files through a memory map");
  bool compact = false;
  app.add_flag("--compact", compact,
               "compact every shard fully before the reads (rewrites old files with today's "
               "filters)");
  CLI11_PARSE(app, argc, argv);
  if (holder_cache_mib > 0) get_key = true;
  if (read_hashes == 0) read_hashes = std::max<uint64_t>(1, entries / 3);

  const bool temporary = dir.empty();
  if (temporary) {
    std::string pattern = "/tmp/tarsk-keystore-bench-XXXXXX";
    dir = mkdtemp(pattern.data());
  }
  const int64_t gib = tarsk::mem::SystemMemoryGB();  // sets the ceiling, as the node does
  std::printf("memory: %lld GiB, ceiling %lld bytes\n", static_cast<long long>(gib),
              static_cast<long long>(tarsk::mem::MemoryCeilingBytes()));
  tarsk::nodestatus::Manager registry({.cache_file = dir + "/node-status.cache"});
  tarsk::stores::KeyStoreManagerOptions options{.dir = dir + "/", .registry = &registry};
  options.shard_options.hash_filters = !no_hash_filters;
  options.shard_options.holder_cache_bytes =
      tarsk::stores::HolderCacheBytesPerShard(holder_cache_mib);
  if (block_cache != tarsk::stores::kAutoBlockCache) {
    options.shard_options.block_cache_bytes = std::stoull(block_cache) << 20;
  }
  if (auto named = tarsk::stores::CompressionNamed(compression)) {
    options.shard_options.compression = *named;
  } else {
    std::fprintf(stderr, "unknown compression '%s'\n", compression.c_str());
    return 2;
  }
  options.shard_options.mmap_reads = mmap_reads;
  // The holders the bench writes, so that a read as readKey does finds them.
  for (uint64_t node = 1; node <= 3; ++node) {
    registry.Add(node, 0, "127.0.0." + std::to_string(node + 1));
  }
  if (linger_ms >= 0) options.apply_linger = absl::Milliseconds(linger_ms);
  tarsk::stores::KeyStoreManager manager(std::move(options));
  if (auto err = manager.Open(); !err.ok()) {
    std::fprintf(stderr, "open failed: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("%12s %12s %14s %12s\n", "entries", "seconds", "applied/s", "RSS MiB");
  std::printf("%12d %12.1f %14s %12.1f\n", 0, 0.0, "-", ResidentKiB() / 1024.0);
  std::fflush(stdout);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto step_start = start;
  uint64_t step_base = 0;
  const uint64_t expires = static_cast<uint64_t>(tarsk::fasttime::UnixNow()) + 86400;
  uint64_t offered = 0;
  uint64_t next_report = report;
  const double cpu_before = CpuSeconds();
  while (manager.AppliedOps() < entries) {
    // Keep the queue fed but below its capacity: a full queue would drop;
    // with a rate, only as much as is due by now.
    const uint64_t due =
        rate > 0 ? static_cast<uint64_t>(
                       rate * std::chrono::duration<double>(Clock::now() - start).count())
                 : entries;
    while (offered < std::min(entries, due) && manager.QueueSize() < 1'000'000) {
      const uint64_t hash = offered / 3;
      const uint64_t node = 1 + offered % 3;
      manager.SetKeyAsync(tarsk::stores::EntryKey(HashOf(hash, hash_len), node), expires);
      ++offered;
    }
    const uint64_t applied = manager.AppliedOps();
    if (applied >= next_report) {
      const auto now = Clock::now();
      const double step = std::chrono::duration<double>(now - step_start).count();
      std::printf("%12llu %12.1f %14.0f %12.1f\n", static_cast<unsigned long long>(applied),
                  std::chrono::duration<double>(now - start).count(),
                  (applied - step_base) / step, ResidentKiB() / 1024.0);
      std::fflush(stdout);
      step_start = now;
      step_base = applied;
      next_report += report;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rate > 0 ? 1 : 5));
  }
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_before;
  if (entries > 0) {
    std::printf(
        "applied %llu queued writes in %.1f s: %.0f/s; %.2f us CPU per operation; RSS %.1f MiB\n",
        static_cast<unsigned long long>(entries), total, entries / total,
        1e6 * cpu / static_cast<double>(entries), ResidentKiB() / 1024.0);
  }
  if (compact) {
    const auto compact_start = Clock::now();
    if (auto err = manager.Compact(); !err.ok()) {
      std::fprintf(stderr, "compaction failed: %s\n", err.message().c_str());
      return 1;
    }
    std::printf("compacted in %.1f s\n",
                std::chrono::duration<double>(Clock::now() - compact_start).count());
  }
  // `count` reads from the reading threads, each drawing from its own seed;
  // returns how many found a holder.
  auto read_all = [&](uint64_t count, uint64_t seed) {
    std::vector<std::thread> readers;
    std::atomic<uint64_t> found_total{0};
    for (int t = 0; t < threads; ++t) {
      readers.emplace_back([&, t] {
        std::mt19937_64 rng(seed + static_cast<uint64_t>(t));
        uint64_t found = 0;
        for (uint64_t i = static_cast<uint64_t>(t); i < count; i += static_cast<uint64_t>(threads)) {
          const std::string hash = HashOf(read_from + rng() % read_hashes, hash_len);
          if (get_key) {
            if (manager.GetKey(hash, 0, 0).first != 0) ++found;
            continue;
          }
          auto holders = manager.Holders(hash);
          if (holders.ok() && !holders->empty()) ++found;
        }
        found_total += found;
      });
    }
    for (std::thread& r : readers) r.join();
    return found_total.load();
  };
  if (reads > 0 && warmup_reads > 0) {
    // Until the engine's block cache is full, a read that misses it also
    // faults fresh memory in: not what a read costs a node that has run a while.
    const auto warm_start = Clock::now();
    read_all(warmup_reads, 1000);
    std::printf("warm-up: %llu reads in %.1f s; RSS %.1f MiB\n",
                static_cast<unsigned long long>(warmup_reads),
                std::chrono::duration<double>(Clock::now() - warm_start).count(),
                ResidentKiB() / 1024.0);
  }
  if (reads > 0) {
    const double read_cpu_before = CpuSeconds();
    const auto read_start = Clock::now();
    const uint64_t found = read_all(reads, 1);
    const double took = std::chrono::duration<double>(Clock::now() - read_start).count();
    const double read_cpu = CpuSeconds() - read_cpu_before;
    const tarsk::stores::StoreStats stats = manager.Stats();
    if (holder_cache_mib > 0) {
      std::printf("holder cache: %llu hits, %llu misses, %.1f MiB\n",
                  static_cast<unsigned long long>(stats.holderCacheHits),
                  static_cast<unsigned long long>(stats.holderCacheMisses),
                  static_cast<double>(stats.holderCacheBytes) / (1 << 20));
    }
    std::printf("read %llu hashes (%llu held) from %d threads in %.1f s: %.0f/s; %.2f us CPU per read; "
                "RSS %.1f MiB (anonymous %.1f, file-backed %.1f)\n",
                static_cast<unsigned long long>(reads), static_cast<unsigned long long>(found),
                threads, took, static_cast<double>(reads) / took,
                1e6 * read_cpu / static_cast<double>(reads), ResidentKiB() / 1024.0,
                StatusKiB("RssAnon:") / 1024.0, StatusKiB("RssFile:") / 1024.0);
  }
  tarsk::base::Error closed = manager.Close();
  if (temporary) std::filesystem::remove_all(dir);
  if (!closed.ok()) {
    std::fprintf(stderr, "close failed: %s\n", closed.message().c_str());
    return 1;
  }
  return 0;
}
