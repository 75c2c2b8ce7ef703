/*
 * Measures how fast the disk takes writes by timing one synced test file, and keeps the best
 * result in memory and in a JSON cache. RunDiskSpeedSchedule drives it: LoadCache adopts the
 * stored best, then each Check measures and passes a success to Record, which updates level, best
 * speed and probe count. The process's level lives in an atomic shared with SetDiskSpeedLevel. A
 * separate lock and path set let AbandonDiskProbe remove a test file while another thread is still
 * writing it.
 */
#include "fsutils/disk.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "base/bootstrap.h"
#include "base/files.h"
#include "base/write_all.h"

namespace tarsk::fsutils {
namespace {

constexpr size_t kTestBytes = 16 * 1024 * 1024;
constexpr double kMB = 1024 * 1024;

// Written by SetDiskSpeedLevel and by the process-wide tracker, whose best speed the setter leaves
// alone.
std::atomic<int> process_level{kSpeedLow};

// The test files being written now, and whether the process is ending.
struct ProbeFiles {
  absl::Mutex mu;
  std::set<std::string> writing ABSL_GUARDED_BY(mu);
  bool abandoned ABSL_GUARDED_BY(mu) = false;
};
ProbeFiles& GetProbeFiles() {
  static ProbeFiles* files = new ProbeFiles;
  return *files;
}

base::Error SysError(const std::string& op, const std::string& path, int err) {
  return base::Error::New(op + " " + path + ": " + base::files::ErrnoText(err));
}

// JSON numbers the way the cache has always shown them: integral values
// without a fraction ("160", not "160.0").
std::string JsonNumber(double v) {
  // The 1e15 bound keeps the cast within int64_t, and whole doubles below it are exact. A value
  // that is not finite goes to dump(), which writes null, and ReadDiskSpeedCache takes that as 0.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return std::to_string(static_cast<int64_t>(v));
  }
  return nlohmann::json(v).dump();
}

// Reads an integer field that may be absent or null (then 0).
bool ReadInt(const nlohmann::json& doc, const char* key, int64_t* out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  *out = it->get<int64_t>();
  return true;
}

}  // namespace

std::string SpeedString(Speed speed) {
  switch (speed) {
    case kSpeedExtremelyFast:
      return "extremely fast";
    case kSpeedFast:
      return "fast";
    case kSpeedLow:
      return "low";
    case kSpeedExtremelySlow:
      return "extremely slow";
  }
  return "unknown";
}

Speed SpeedLevelOf(double speed_mb) {
  // The bounds are exclusive: 150 is kSpeedLow and 160, the next value a rounded measurement can
  // have, is kSpeedFast.
  if (speed_mb > 1000) return kSpeedExtremelyFast;
  if (speed_mb > 150) return kSpeedFast;
  if (speed_mb > 60) return kSpeedLow;
  return kSpeedExtremelySlow;
}

Speed DiskSpeedLevel() { return ProcessDiskSpeed().level(); }
void SetDiskSpeedLevel(Speed level) { process_level.store(level, std::memory_order_relaxed); }

std::string DiskSpeedCachePath() { return base::bootstrap::Root() + "/data/disk.speed.json"; }

std::string DiskTestFilePath() {
  const char* dir = std::getenv("TMPDIR");
  const std::string tmp = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  // The probe tells how fast the stores' disk takes writes. A TMPDIR in
  // memory (the packaged service's runtime directory, a tmpfs /tmp) would
  // report memory's speed, so the file goes beside the stores instead.
  struct statfs fs {};
  if (::statfs(tmp.c_str(), &fs) == 0 &&
      (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)) {
    return base::bootstrap::Root() + "/data/tarsk-disk-writing-test.data";
  }
  return tmp + "/tarsk-disk-writing-test.data";
}

base::Result<DiskSpeedCache> ReadDiskSpeedCache(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::New("open " + path + ": " + base::files::ErrnoText(errno));
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, broken JSON gives a discarded value, which is not an object, so the test
  // below covers bad syntax and wrong top-level types alike.
  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return base::Error::New("invalid disk speed cache '" + path + "'");
  DiskSpeedCache cache;
  bool ok = ReadInt(doc, "speed", &cache.Speed) && ReadInt(doc, "countTests", &cache.CountTests);
  if (auto it = doc.find("speedMB"); ok && it != doc.end() && !it->is_null()) {
    ok = it->is_number();
    if (ok) cache.SpeedMB = it->get<double>();
  }
  if (!ok) return base::Error::New("invalid disk speed cache '" + path + "'");
  return cache;
}

base::Error WriteDiskSpeedCache(const std::string& path, const DiskSpeedCache& cache) {
  const std::string text = "{\"speed\":" + std::to_string(cache.Speed) +
                           ",\"speedMB\":" + JsonNumber(cache.SpeedMB) +
                           ",\"countTests\":" + std::to_string(cache.CountTests) + "}";
  // On a fresh install nothing may have made data/ yet; without it every
  // result would be lost and the machine probed again at each start.
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !base::files::Exists(path.substr(0, slash))) {
    // A failure here shows as the write's own error just below.
    (void)base::files::Mkdir(path.substr(0, slash));
  }
  return base::files::WriteFileAtomic(path, text, 0666);
}

base::Result<double> CheckDiskWritingSpeed(const std::string& test_path) {
  ProbeFiles& files = GetProbeFiles();
  int fd;
  {
    // The flag check, the open and the insert share one hold of the lock. AbandonDiskProbe
    // therefore either comes first and stops this measurement, or finds the path in `writing` and
    // removes the file.
    absl::MutexLock lock(&files.mu);
    if (files.abandoned) return base::Error::New("the process is ending");
    ::unlink(test_path.c_str());
    // O_EXCL | O_NOFOLLOW: the directory is usually the shared /tmp, where a
    // link planted at this well-known name must not redirect the write.
    fd = ::open(test_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return SysError("open", test_path, errno);
    files.writing.insert(test_path);
  }

  // Filled before the clock starts, so that allocation does not count as writing time.
  const std::vector<char> data(kTestBytes, 'A');
  const auto start = std::chrono::steady_clock::now();
  base::Error err;
  if (int write_err = base::WriteAll(fd, std::string_view(data.data(), data.size()));
      write_err != 0) {
    err = SysError("write", test_path, write_err);
  }
  // The sync is inside the timed span; without it the figure could be that of copying into the
  // page cache.
  if (err.ok() && ::fsync(fd) != 0) err = SysError("sync", test_path, errno);
  if (::close(fd) != 0 && err.ok()) err = SysError("close", test_path, errno);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  {
    absl::MutexLock lock(&files.mu);
    // Skipped when AbandonDiskProbe has already removed the file, as the name could by then belong
    // to another one.
    if (files.writing.erase(test_path) > 0) ::unlink(test_path.c_str());
  }
  if (!err.ok()) return err;

  // 16 MB in 0.12 s is 133.3 MB/s, which rounds up to 14 tens, so 140.
  const double speed = (static_cast<double>(kTestBytes) / kMB) / elapsed.count();
  return std::ceil(speed / 10) * 10;
}

void AbandonDiskProbe() {
  ProbeFiles& files = GetProbeFiles();
  absl::MutexLock lock(&files.mu);
  files.abandoned = true;
  // The writer's descriptor stays valid after the unlink: it finishes into a nameless file, whose
  // space is freed on close.
  for (const std::string& path : files.writing) ::unlink(path.c_str());
  files.writing.clear();
}

DiskSpeedTracker::DiskSpeedTracker(std::atomic<int>* level) : level_(level) {}

Speed DiskSpeedTracker::level() const {
  return static_cast<Speed>(level_->load(std::memory_order_relaxed));
}

double DiskSpeedTracker::best_mb() const {
  absl::MutexLock lock(&mu_);
  return best_mb_;
}

int64_t DiskSpeedTracker::LoadCache(const std::string& cache_path) {
  base::Result<DiskSpeedCache> cache = ReadDiskSpeedCache(cache_path);
  // A cache without a speed counts as no probes at all, so the schedule measures again whatever
  // its CountTests says.
  if (!cache.ok() || cache->SpeedMB <= 0) return 0;
  absl::MutexLock lock(&mu_);
  best_mb_ = cache->SpeedMB;
  level_->store(static_cast<int>(cache->Speed), std::memory_order_relaxed);
  return cache->CountTests;
}

DiskCheck DiskSpeedTracker::Record(double speed_mb, const std::string& cache_path) {
  // Held across reading and rewriting the file, so that two threads recording through this tracker
  // cannot lose a count.
  absl::MutexLock lock(&mu_);
  base::Result<DiskSpeedCache> read = ReadDiskSpeedCache(cache_path);
  DiskSpeedCache cache = read.ok() ? *read : DiskSpeedCache{};
  cache.CountTests++;
  if (speed_mb > best_mb_) {
    const Speed level = SpeedLevelOf(speed_mb);
    level_->store(level, std::memory_order_relaxed);
    best_mb_ = speed_mb;
    cache.Speed = level;
    cache.SpeedMB = speed_mb;
  }
  (void)WriteDiskSpeedCache(cache_path, cache);  // a stale cache only costs extra probes
  // Rates this run and not the best one: 140 after a best of 400 gives fast = false while the
  // level stays kSpeedFast.
  return DiskCheck{.fast = speed_mb > 150, .speed_mb = speed_mb};
}

base::Result<DiskCheck> DiskSpeedTracker::Check(
    const std::function<base::Result<double>()>& measure, const std::string& cache_path) {
  // Runs without mu_, so best_mb() is not held up by a long write.
  base::Result<double> speed = measure();
  if (!speed.ok()) return speed.error();
  return Record(*speed, cache_path);
}

DiskSpeedTracker& ProcessDiskSpeed() {
  static DiskSpeedTracker* tracker = new DiskSpeedTracker(&process_level);
  return *tracker;
}

base::Result<DiskCheck> CheckDiskIsFast() {
  return ProcessDiskSpeed().Check([] { return CheckDiskWritingSpeed(); }, DiskSpeedCachePath());
}

void RunDiskSpeedSchedule(DiskSpeedTracker& tracker, const std::string& cache_path,
                          const std::function<base::Result<double>()>& measure,
                          const goman::StopSignal& stop, const ProbeSchedule& schedule) {
  // Has to come before the first Check, as Record compares with the best speed adopted here. With
  // the default limit a count of 11 still probes and 12 does not.
  if (tracker.LoadCache(cache_path) > schedule.max_recorded) return;
  // A failed first probe leaves the level as it was; the periodic ones try again.
  (void)tracker.Check(measure, cache_path);
  int done = 0;
  // Only successes raise done, so on a disk where checks keep failing the loop goes on until
  // `stop`.
  while (done < schedule.periodic && !stop.WaitFor(schedule.interval)) {
    goman::Guard("disk speed probe", [&] {
      if (tracker.Check(measure, cache_path).ok()) done++;
    });
  }
}

// The first probe runs in the task too, so the caller does not wait for it.
bool StartDiskSpeedProbe(const goman::StopSignal& stop) {
  return goman::New([&stop] {
    RunDiskSpeedSchedule(
        ProcessDiskSpeed(), DiskSpeedCachePath(), [] { return CheckDiskWritingSpeed(); }, stop);
  });
}

}  // namespace tarsk::fsutils
