/*
 * Checks how disk writing speed is measured, graded and remembered. A measurement writes a test
 * file and yields a speed; DiskSpeedTracker keeps the best one, its level and a count of
 * successful probes, and saves them as JSON. RunDiskSpeedSchedule loads that record, then decides
 * whether and how often to probe. Most tests feed made-up speeds to the tracker; the last two do
 * the real write, once under a file-size limit.
 */
#include "fsutils/disk.h"
#include "base/bootstrap.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "test_support/temp_dir.h"

namespace tarsk::fsutils {
namespace {

using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The pointer is kept without a copy, so the name must outlive the object; a string literal
  // does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DiskSpeedTest, LevelsAndTexts) {
  // A speed exactly on a limit belongs to the slower level: 1000 is fast, 150 low and 60 extremely
  // slow.
  struct Case {
    double speed;
    Speed level;
  } cases[] = {
      {1010, kSpeedExtremelyFast}, {1000, kSpeedFast}, {160, kSpeedFast}, {150, kSpeedLow},
      {70, kSpeedLow},             {60, kSpeedExtremelySlow}, {10, kSpeedExtremelySlow},
  };
  for (const Case& c : cases) EXPECT_EQ(SpeedLevelOf(c.speed), c.level) << c.speed;

  // Numbers outside the four levels, such as 0 and 5, must give a text too.
  struct Text {
    int speed;
    std::string text;
  } texts[] = {{1, "extremely fast"}, {2, "fast"}, {3, "low"}, {4, "extremely slow"},
               {0, "unknown"},        {5, "unknown"}};
  for (const Text& t : texts) EXPECT_EQ(SpeedString(static_cast<Speed>(t.speed)), t.text);
}

TEST(DiskSpeedTest, TestFileFollowsTmpdir) {
  // An empty TMPDIR counts as unset. The file name is appended after a slash without tidying the
  // path, hence the double slash for "/var/x/".
  struct Case {
    const char* tmpdir;
    std::string want;
  } cases[] = {
      {nullptr, "/tmp/tarsk-disk-writing-test.data"},
      {"", "/tmp/tarsk-disk-writing-test.data"},
      {"/var/x", "/var/x/tarsk-disk-writing-test.data"},
      {"/var/x/", "/var/x//tarsk-disk-writing-test.data"},
      // In memory: the stores' disk is measured instead.
      {"/dev/shm", base::bootstrap::Root() + "/data/tarsk-disk-writing-test.data"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("TMPDIR", c.tmpdir);
    EXPECT_EQ(DiskTestFilePath(), c.want) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

TEST(DiskSpeedTest, BookkeepingFollowsTheBestSpeed) {
  // With a cached best of 300, a measured 200 leaves speed and level alone but raises the count
  // from 5 to 6; a measured 1010 replaces both. A cache with one wrongly typed field is dropped
  // whole: its best of 300 and count of 5 are lost, and the record restarts at 60 with a count of
  // 1.
  struct Case {
    std::string name;
    std::optional<std::string> cache;  // file content before; nullopt: no file
    bool load;                         // adopt the cache first, as the start-up task does
    double measured;
    std::string want_cache;
    Speed want_level;
    bool want_fast;
  } cases[] = {
      {"slower than the cached best", R"({"speed":2,"speedMB":300,"countTests":5})", true, 200,
       R"({"speed":2,"speedMB":300,"countTests":6})", kSpeedFast, true},
      {"faster than the cached best", R"({"speed":2,"speedMB":300,"countTests":5})", true, 1010,
       R"({"speed":1,"speedMB":1010,"countTests":6})", kSpeedExtremelyFast, true},
      {"no cache yet", std::nullopt, false, 160, R"({"speed":2,"speedMB":160,"countTests":1})",
       kSpeedFast, true},
      {"invalid cache", "not json", false, 150, R"({"speed":3,"speedMB":150,"countTests":1})",
       kSpeedLow, false},
      {"wrongly typed cache", R"({"speed":"2","speedMB":300,"countTests":5})", true, 60,
       R"({"speed":4,"speedMB":60,"countTests":1})", kSpeedExtremelySlow, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // data/ does not exist yet on a fresh install.
    const std::string path = dir / "data/disk.speed.json";
    if (c.cache) {
      std::filesystem::create_directory(dir / "data");
      ASSERT_TRUE(WriteFile(path, *c.cache));
    }
    // The tracker publishes its level through this pointer, so the atomic is declared first and
    // thereby destroyed last.
    std::atomic<int> level{kSpeedLow};
    DiskSpeedTracker tracker(&level);
    if (c.load) tracker.LoadCache(path);
    DiskCheck check = tracker.Record(c.measured, path);
    EXPECT_EQ(ReadFile(path), c.want_cache) << c.name;
    EXPECT_EQ(tracker.level(), c.want_level) << c.name;
    EXPECT_EQ(check.fast, c.want_fast) << c.name;
    // The check reports the speed just measured, even when the saved best is higher.
    EXPECT_EQ(check.speed_mb, c.measured) << c.name;
  }
}

TEST(DiskSpeedTest, FailedMeasurementChangesNothing) {
  TempDir dir;
  const std::string path = dir / "disk.speed.json";
  const std::string cache = R"({"speed":2,"speedMB":300,"countTests":5})";
  ASSERT_TRUE(WriteFile(path, cache));
  std::atomic<int> level{kSpeedLow};
  DiskSpeedTracker tracker(&level);
  // The failure is handed back unchanged, and neither the file, the level nor the best speed
  // moves. The cache was not loaded here, so the best stays 0 rather than 300.
  base::Result<DiskCheck> check =
      tracker.Check([] { return base::Result<double>(base::Error::New("disk gone")); }, path);
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error().message(), "disk gone");
  EXPECT_EQ(ReadFile(path), cache);
  EXPECT_EQ(tracker.level(), kSpeedLow);
  EXPECT_EQ(tracker.best_mb(), 0);
}

TEST(DiskSpeedTest, Schedule) {
  // A record with 12 tests and a speed needs no probing; 11 tests, or a speed of 0, do. The counts
  // fit one opening probe followed by probes until 25 more succeed: 26 calls when none fails,
  // taking 11 to 37. With failures alternating, the opening probe fails and calls 2 to 50 bring
  // the 25 successes, so 50 calls are made and 25 counted.
  struct Case {
    std::string name;
    std::optional<std::string> cache;
    std::vector<bool> outcomes;  // per measurement, cycled; true: success
    bool stopped;
    int want_calls;
    std::string want_cache;  // "" when the file must stay as it was
    Speed want_level;
  } cases[] = {
      {"enough probes on record", R"({"speed":2,"speedMB":300,"countTests":12})", {true}, false,
       0, "", kSpeedFast},
      {"eleven on record", R"({"speed":1,"speedMB":1100,"countTests":11})", {true}, false, 26,
       R"({"speed":1,"speedMB":1100,"countTests":37})", kSpeedExtremelyFast},
      {"record without a speed", R"({"speed":2,"speedMB":0,"countTests":12})", {true}, false, 26,
       R"({"speed":2,"speedMB":200,"countTests":38})", kSpeedFast},
      {"fresh machine", std::nullopt, {true}, false, 26,
       R"({"speed":2,"speedMB":200,"countTests":26})", kSpeedFast},
      {"failed probes are not counted", std::nullopt, {false, true}, false, 50,
       R"({"speed":2,"speedMB":200,"countTests":25})", kSpeedFast},
      {"stopped after the first probe", std::nullopt, {true}, true, 1,
       R"({"speed":2,"speedMB":200,"countTests":1})", kSpeedFast},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir / "disk.speed.json";
    if (c.cache) ASSERT_TRUE(WriteFile(path, *c.cache));
    std::atomic<int> level{kSpeedLow};
    DiskSpeedTracker tracker(&level);
    goman::StopSignal stop;
    // The signal is already set when the schedule starts, yet the opening probe still runs and is
    // recorded.
    if (c.stopped) stop.Stop();
    int calls = 0;
    auto measure = [&]() -> base::Result<double> {
      const bool ok = c.outcomes[calls % c.outcomes.size()];
      ++calls;
      if (!ok) return base::Error::New("write failed");
      return 200.0;
    };
    // A zero interval lets dozens of probes run without real waiting.
    RunDiskSpeedSchedule(tracker, path, measure, stop, {.interval = absl::ZeroDuration()});
    EXPECT_EQ(calls, c.want_calls) << c.name;
    // An empty want_cache means the file must still hold its first content.
    EXPECT_EQ(ReadFile(path), c.want_cache.empty() ? c.cache.value_or("") : c.want_cache)
        << c.name;
    EXPECT_EQ(tracker.level(), c.want_level) << c.name;
  }
}

TEST(DiskSpeedTest, MeasurementRemovesItsTestFile) {
  TempDir dir;
  const std::string path = dir / "tarsk-disk-writing-test.data";
  // A leftover file must not make the measurement fail, and it has to be gone afterwards as well.
  ASSERT_TRUE(WriteFile(path, "left over by a crash"));
  base::Result<double> speed = CheckDiskWritingSpeed(path);
  ASSERT_TRUE(speed.ok()) << speed.error().message();
  EXPECT_GE(*speed, 10);
  // Speeds come in steps of ten, with 10 as the least.
  EXPECT_EQ(std::fmod(*speed, 10), 0);
  EXPECT_FALSE(base::files::Exists(path));

  base::Result<double> failed = CheckDiskWritingSpeed(dir / "missing/test.data");
  EXPECT_FALSE(failed.ok());
}

// Runs in a child: a file-size limit below 16 MiB makes the write fail after
// the open. Exits with 0 when the failure was reported and the file is gone.
[[noreturn]] void MeasureUnderFileSizeLimit(const std::string& path) {
  // By default SIGXFSZ kills the process; when it is ignored, the write past the limit returns an
  // error that the code can report.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {1 << 20, 1 << 20};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  base::Result<double> speed = CheckDiskWritingSpeed(path);
  // _Exit skips destructors and exit handlers, so the child leaves the parent's temporary
  // directory to the parent.
  std::_Exit(!speed.ok() && !base::files::Exists(path) ? 0 : 1);
}

TEST(DiskSpeedTest, FailedWriteRemovesItsTestFile) {
  TempDir dir;
  // The limit and the ignored signal stay in the child process and do not reach other tests.
  EXPECT_EXIT(MeasureUnderFileSizeLimit(dir / "tarsk-disk-writing-test.data"),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarsk::fsutils
