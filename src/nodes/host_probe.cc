/*
 * Reads the machine's figures from /proc and system calls and hands them out through the HostProbe
 * interface. File-local helpers parse the CPU counters and the processor list; SystemProbe builds
 * its answers on them and passes failures on as errors or falls back to another source. Nearly
 * everything is read afresh on each call. The one thing kept between calls is the CPU baseline,
 * set at construction and moved by each successful CpuPercent(0), so the order of those calls
 * decides which interval is measured.
 */
#include "nodes/host_probe.h"

#include <mntent.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "base/files.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"

namespace tarsk::nodes {
namespace {

using base::Error;
using base::Result;

struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

// Reads errno itself, so it has to be called before anything else can overwrite the failing call's
// code.
Error Errno(absl::string_view what) {
  return Error::New(std::string(what) + ": " + base::files::ErrnoText(errno));
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error::New("open " + path + ": " + base::files::ErrnoText(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The aggregate "cpu" line of /proc/stat. Idle and I/O wait count as idle; guest
// time is already inside user and nice.
Result<CpuTimes> ReadCpuTimes() {
  Result<std::string> stat = ReadFile("/proc/stat");
  if (!stat.ok()) return stat.error();
  absl::string_view text = *stat;
  absl::string_view line = text.substr(0, text.find('\n'));
  if (!absl::ConsumePrefix(&line, "cpu ")) return Error::New("/proc/stat: no cpu line");
  std::vector<absl::string_view> fields = absl::StrSplit(line, ' ', absl::SkipEmpty());
  // Idle time is the fourth field, so a shorter line cannot be split into busy and idle. Later
  // fields may be absent and then count as 0.
  if (fields.size() < 4) return Error::New("/proc/stat: short cpu line");
  uint64_t values[8] = {};
  // Stopping at eight fields keeps the guest columns after them from being added twice.
  for (size_t i = 0; i < 8 && i < fields.size(); ++i) {
    if (!absl::SimpleAtoi(fields[i], &values[i])) {
      return Error::New("/proc/stat: bad cpu field");
    }
  }
  CpuTimes t;
  for (uint64_t v : values) t.total += v;
  // The fields run user, nice, system, idle, iowait and so on: 10 0 5 80 5 gives total 100, idle
  // 85 and busy 15.
  uint64_t idle = values[3] + values[4];
  t.busy = t.total >= idle ? t.total - idle : 0;
  return t;
}

double BusyPercent(const CpuTimes& from, const CpuTimes& to) {
  // Counters that stood still or went back give 0, which avoids a division by zero and unsigned
  // wraparound. From busy 100 of 1000 to 150 of 1200, 50 / 200 gives 25 percent.
  if (to.total <= from.total || to.busy < from.busy) return 0;
  double p = static_cast<double>(to.busy - from.busy) / static_cast<double>(to.total - from.total);
  return std::min(100.0, std::max(0.0, p * 100));
}

// "key : value" lines of /proc/cpuinfo, one map entry per processor block.
Result<std::vector<std::vector<std::pair<std::string, std::string>>>> ReadCpuInfo() {
  Result<std::string> info = ReadFile("/proc/cpuinfo");
  if (!info.ok()) return info.error();
  std::vector<std::vector<std::pair<std::string, std::string>>> blocks(1);
  for (absl::string_view line : absl::StrSplit(*info, '\n')) {
    if (absl::StripAsciiWhitespace(line).empty()) {
      // A new block is opened only after a filled one, so runs of blank lines add no empty blocks;
      // the one left open at the end is removed below.
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    size_t colon = line.find(':');
    if (colon == absl::string_view::npos) continue;
    auto key = absl::StripAsciiWhitespace(line.substr(0, colon));
    auto value = absl::StripAsciiWhitespace(line.substr(colon + 1));
    blocks.back().emplace_back(std::string(key), std::string(value));
  }
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

class SystemProbe : public HostProbe {
 public:
  SystemProbe() {
    // If this reading fails the baseline stays at zero, and the first CpuPercent(0) then covers
    // the time since boot.
    if (Result<CpuTimes> t = ReadCpuTimes(); t.ok()) baseline_ = *t;
  }

  Result<double> CpuPercent(absl::Duration sample) override {
    // This branch leaves baseline_ alone, so a timed measurement does not shorten the interval of
    // the calls with 0.
    if (sample > absl::ZeroDuration()) {
      Result<CpuTimes> from = ReadCpuTimes();
      if (!from.ok()) return from.error();
      std::this_thread::sleep_for(absl::ToChronoNanoseconds(sample));
      Result<CpuTimes> to = ReadCpuTimes();
      if (!to.ok()) return to.error();
      return BusyPercent(*from, *to);
    }
    Result<CpuTimes> now = ReadCpuTimes();
    if (!now.ok()) return now.error();
    double p = BusyPercent(baseline_, *now);
    // Moved only after a successful reading; after a failed one the next call covers the longer
    // interval.
    baseline_ = *now;
    return p;
  }

  Result<int> LogicalCpus() override {
    auto blocks = ReadCpuInfo();
    int n = 0;
    if (blocks.ok()) {
      for (const auto& block : *blocks) {
        for (const auto& [k, v] : block) {
          if (k == "processor") ++n;
        }
      }
    }
    // An unreadable file and one without "processor" lines both end up at sysconf.
    if (n > 0) return n;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online <= 0) return Errno("sysconf");
    return static_cast<int>(online);
  }

  Result<int> PhysicalCores() override {
    auto blocks = ReadCpuInfo();
    if (!blocks.ok()) return blocks.error();
    std::set<std::pair<std::string, std::string>> cores;
    for (const auto& block : *blocks) {
      std::string physical, core;
      for (const auto& [k, v] : block) {
        if (k == "physical id") physical = v;
        if (k == "core id") core = v;
      }
      // Hardware threads of one core share both ids and collapse in the set: two sockets of two
      // cores with two threads each are 8 blocks but 4 pairs.
      if (!core.empty()) cores.emplace(physical, core);
    }
    // Without topology lines (some virtual machines) every logical CPU counts.
    if (cores.empty()) return LogicalCpus();
    return static_cast<int>(cores.size());
  }

  int UsableCpus() override {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails when the kernel's mask is larger than cpu_set_t; the online count, or at
    // least 1, then stands in.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
  }

  Result<MemoryStat> Memory() override {
    Result<std::string> info = ReadFile("/proc/meminfo");
    if (!info.ok()) return info.error();
    uint64_t total = 0, free = 0, buffers = 0, cached = 0, reclaimable = 0;
    for (absl::string_view line : absl::StrSplit(*info, '\n')) {
      size_t colon = line.find(':');
      if (colon == absl::string_view::npos) continue;
      absl::string_view key = line.substr(0, colon);
      std::vector<absl::string_view> rest =
          absl::StrSplit(line.substr(colon + 1), ' ', absl::SkipEmpty());
      uint64_t kb = 0;
      if (rest.empty() || !absl::SimpleAtoi(rest[0], &kb)) {
        continue;
      }
      // The file counts in units of 1024 bytes: 2048 becomes 2097152.
      uint64_t bytes = kb * 1024;
      if (key == "MemTotal")
        total = bytes;
      else if (key == "MemFree")
        free = bytes;
      else if (key == "Buffers")
        buffers = bytes;
      else if (key == "Cached")
        cached = bytes;
      else if (key == "SReclaimable")
        reclaimable = bytes;
    }
    MemoryStat m{total, free, buffers, cached + reclaimable, 0};
    uint64_t idle = m.free + m.buffers + m.cached;
    // With total 8000, free 1000, buffers 500 and cached 2500, used is 4000. If the idle parts
    // reach the total the result is 0, not a wrapped number.
    m.used = m.total > idle ? m.total - idle : 0;
    return m;
  }

  Result<LoadAvg> Load() override {
    double loads[3];
    if (getloadavg(loads, 3) != 3) return Error::New("getloadavg failed");
    return LoadAvg{loads[0], loads[1], loads[2]};
  }

  Result<std::vector<Mount>> Mounts() override {
    // File systems the kernel marks "nodev" are pseudo file systems.
    std::set<std::string> pseudo;
    if (Result<std::string> fs = ReadFile("/proc/filesystems"); fs.ok()) {
      for (absl::string_view line : absl::StrSplit(*fs, '\n')) {
        std::vector<absl::string_view> f = absl::StrSplit(line, '\t');
        // A pseudo entry reads "nodev", tab, name; other entries have an empty first field. If the
        // file cannot be read the set stays empty and no mount is filtered out.
        if (f.size() == 2 && f[0] == "nodev") pseudo.emplace(f[1]);
      }
    }
    FILE* table = setmntent("/proc/self/mounts", "r");
    if (table == nullptr) return Errno("open /proc/self/mounts");
    std::vector<Mount> out;
    struct mntent entry;
    char buf[4096];
    while (getmntent_r(table, &entry, buf, sizeof buf) != nullptr) {
      if (pseudo.count(entry.mnt_type) > 0) continue;
      // The entry's strings point into buf, which the next getmntent_r overwrites, so Mount has to
      // hold copies.
      out.push_back(Mount{entry.mnt_fsname, entry.mnt_dir, entry.mnt_type});
    }
    endmntent(table);
    return out;
  }

  Result<DiskUsage> Usage(const std::string& mountpoint) override {
    struct statvfs st;
    if (statvfs(mountpoint.c_str(), &st) != 0) return Errno("statvfs " + mountpoint);
    // Block counts are in units of f_frsize; f_bsize is used only where that is 0.
    uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    DiskUsage u;
    u.total = static_cast<uint64_t>(st.f_blocks) * unit;
    uint64_t available = static_cast<uint64_t>(st.f_bavail) * unit;
    u.used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * unit;
    // Like df: the share of the space users can have, reserved blocks excluded.
    if (u.used + available > 0) {
      // Of 100 blocks with 20 free and 15 available to users, used is 80 and the share 80 / 95,
      // about 84.2 percent, while total stays 100 blocks.
      u.used_percent = static_cast<double>(u.used) / static_cast<double>(u.used + available) * 100;
    }
    return u;
  }

  Result<std::string> Hostname() override {
    char name[256] = {};
    // The last byte is held back and stays zero, so a truncated name is still terminated.
    if (gethostname(name, sizeof name - 1) != 0) return Errno("gethostname");
    return std::string(name);
  }

  Result<std::string> ExePath() override {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    if (n < 0) return Errno("readlink /proc/self/exe");
    // readlink cuts a long path silently, so a full buffer is treated as too long. It adds no
    // terminator either, hence the explicit length below.
    if (static_cast<size_t>(n) >= sizeof path) return Error::New("executable path too long");
    return std::string(path, static_cast<size_t>(n));
  }

 private:
  CpuTimes baseline_;
};

}  // namespace

std::unique_ptr<HostProbe> NewSystemProbe() { return std::make_unique<SystemProbe>(); }

}  // namespace tarsk::nodes
