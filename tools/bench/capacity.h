// The capacity sheet: fills a real node with N entries and measures what they
// cost (disk, memory, start-up, apply rate, sweep, expired entries left) and
// how the node serves at that size against the do-nothing ceilings.
#ifndef TARSK_TOOLS_BENCH_CAPACITY_H_
#define TARSK_TOOLS_BENCH_CAPACITY_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tarsk::bench {

struct CapacityConfig {
  std::string dir;             // one fresh node directory per size below it
  std::vector<int64_t> sizes;  // entries (3 holders per hash)
  bool filter = true;          // expired holders dropped in compactions
  double expire_after = 60;    // a third of the holders expire this long after the fill starts
  int concurrency = 64;
  double duration = 5;
  double warmup = 1;           // seconds of each measured run left out
  int pairs = 3;
  int fill_threads = 2;
};

// Prints one block of figures per size, then the table. The exit status.
int RunCapacity(const CapacityConfig& cc);

}  // namespace tarsk::bench

#endif  // TARSK_TOOLS_BENCH_CAPACITY_H_
