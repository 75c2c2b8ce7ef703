// What the siege and fleet runs print beside their figures: a process's
// memory as the kernel counts it, and the machine's load average (the two
// cores are shared, so a figure means little without it).
#ifndef TARSK_TOOLS_BENCH_PROC_FIGURES_H_
#define TARSK_TOOLS_BENCH_PROC_FIGURES_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "absl/synchronization/notification.h"

namespace tarsk::bench {

// Bytes; -1 each when the process cannot be read.
struct ProcessMemory {
  int64_t rss = -1;   // VmRSS
  int64_t anon = -1;  // RssAnon: what the process allocated, without mapped files
  int64_t file = -1;  // RssFile: resident pages of files it maps
  int64_t peak = -1;  // VmHWM: the most VmRSS has been since start or the last reset
};
ProcessMemory ReadMemory(pid_t pid);

// Sets the process's VmHWM back to its VmRSS (Linux 4.0 on); false when the
// kernel refuses.
bool ResetPeak(pid_t pid);

// "load 1.52 0.98 0.61": the machine's load averages over 1, 5 and 15 minutes.
std::string LoadAverage();

// "123.4 MiB", "98.6 KiB" under a mebibyte, or "?" for a negative count.
std::string MiB(int64_t bytes);

// The most RssAnon a process reaches while this object lives, sampled every
// 50 ms (the kernel keeps no peak of it).
class AnonPeak {
 public:
  explicit AnonPeak(pid_t pid);
  ~AnonPeak();
  AnonPeak(const AnonPeak&) = delete;
  AnonPeak& operator=(const AnonPeak&) = delete;
  int64_t bytes() const { return peak_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> peak_{-1};
  absl::Notification stop_;
  std::thread thread_;
};

}  // namespace tarsk::bench

#endif  // TARSK_TOOLS_BENCH_PROC_FIGURES_H_
