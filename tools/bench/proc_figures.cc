/*
 * Takes memory and load figures from /proc as text, turns byte counts into readable ones, and
 * follows one figure over time from a thread that AnonPeak starts and joins.
 */
#include "bench/proc_figures.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>

#include "absl/strings/str_format.h"
#include "absl/time/time.h"

namespace tarsk::bench {

ProcessMemory ReadMemory(pid_t pid) {
  ProcessMemory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    int64_t kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %" SCNd64 " kB", &kib) == 1) m.rss = kib * 1024;
    if (std::sscanf(line.c_str(), "RssAnon: %" SCNd64 " kB", &kib) == 1) m.anon = kib * 1024;
    if (std::sscanf(line.c_str(), "RssFile: %" SCNd64 " kB", &kib) == 1) m.file = kib * 1024;
    if (std::sscanf(line.c_str(), "VmHWM: %" SCNd64 " kB", &kib) == 1) m.peak = kib * 1024;
  }
  return m;
}

bool ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  // The write waits in the stream's buffer until now, so only after the flush does the stream's
  // state tell whether the kernel took it.
  out.flush();
  return static_cast<bool>(out);
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "load ?";
  return "load " + one + " " + five + " " + fifteen;
}

std::string MiB(int64_t bytes) {
  if (bytes < 0) return "?";
  if (bytes < (1 << 20)) return absl::StrFormat("%.1f KiB", static_cast<double>(bytes) / 1024);
  return absl::StrFormat("%.1f MiB", static_cast<double>(bytes) / (1 << 20));
}

AnonPeak::AnonPeak(pid_t pid) {
  thread_ = std::thread([this, pid] {
    // Samples before waiting, so even a very short life gives one reading.
    do {
      const int64_t anon = ReadMemory(pid).anon;
      // A failed read gives -1 and never replaces a peak.
      if (anon > peak_.load(std::memory_order_relaxed)) {
        peak_.store(anon, std::memory_order_relaxed);
      }
    } while (!stop_.WaitForNotificationWithTimeout(absl::Milliseconds(50)));
  });
}

AnonPeak::~AnonPeak() {
  stop_.Notify();
  thread_.join();
}

}  // namespace tarsk::bench
