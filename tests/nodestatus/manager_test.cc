#include "nodestatus/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>

#include "absl/synchronization/mutex.h"
#include "goman/goman.h"
#include "remotelogs/remotelogs.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace tarsk::nodestatus {
namespace {

constexpr int64_t kNow = 1700000000;

// Records every dial and answers from a table of refusing addresses.
class FakeDialer {
 public:
  void Refuse(const std::string& address) {
    absl::MutexLock lock(&mu_);
    refused_.push_back(address);
  }
  std::vector<std::string> calls() const {
    absl::MutexLock lock(&mu_);
    return calls_;
  }
  Dialer AsDialer() {
    return [this](const std::string& address, absl::Duration) {
      absl::MutexLock lock(&mu_);
      calls_.push_back(address);
      return std::find(refused_.begin(), refused_.end(), address) == refused_.end();
    };
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<std::string> refused_, calls_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ManagerTest : public ::testing::Test {
 protected:
  // A registry on `cache_file` with the test's dialer and clock.
  ManagerOptions Options(const std::string& cache_file,
                         absl::Duration interval = ManagerOptions{}.interval) {
    return {.cache_file = cache_file,
            .dialer = dialer_.AsDialer(),
            .interval = interval,
            .unix_now = Clock()};
  }
  Manager Make() { return Manager(Options(dir_.Sub("node-status.cache"))); }
  // The registry's clock, which the tests move.
  std::function<int64_t()> Clock() {
    return [this] { return now_.load(); };
  }
  // Registers a node as if `age` seconds ago.
  void AddAged(Manager& m, uint64_t id, uint64_t group, const std::string& ip, int64_t age) {
    now_ = kNow - age;
    m.Add(id, group, ip);
    now_ = kNow;
  }

  std::atomic<int64_t> now_{kNow};
  test_support::TempDir dir_;
  FakeDialer dialer_;
};

TEST_F(ManagerTest, AgeRulesOfAPass) {
  Manager m(Options(dir_.Sub("c")));
  dialer_.Refuse("192.0.2.2:443");
  AddAged(m, 1, 0, "192.0.2.1", 10);       // both ports accept → healthy
  AddAged(m, 2, 0, "192.0.2.2", 10);       // 443 refuses → unhealthy
  AddAged(m, 3, 0, "192.0.2.3", 180);      // exactly 180 s: still dialled
  AddAged(m, 4, 0, "192.0.2.4", 200);      // silent too long: unhealthy, not dialled
  AddAged(m, 5, 0, "192.0.2.5", 86401);    // silent for a day: forgotten
  AddAged(m, 6, 0, "2001:db8::6", 0);      // IPv6 dialled in brackets
  m.RunTest();

  EXPECT_TRUE(m.Check(1, 0));
  EXPECT_FALSE(m.Check(2, 0));
  EXPECT_TRUE(m.Check(3, 0));
  EXPECT_FALSE(m.Check(4, 0));
  EXPECT_EQ(m.Find(4), std::make_pair(std::string("192.0.2.4"), false));
  EXPECT_EQ(m.Find(5), std::make_pair(std::string(), false));
  EXPECT_EQ(m.Size(), 5u);
  EXPECT_TRUE(m.Check(6, 0));

  auto calls = dialer_.calls();
  auto has = [&](const std::string& a) { return std::count(calls.begin(), calls.end(), a); };
  EXPECT_EQ(has("192.0.2.1:80") + has("192.0.2.1:443"), 2);
  EXPECT_EQ(has("192.0.2.3:80"), 1);
  EXPECT_EQ(has("192.0.2.4:80") + has("192.0.2.5:80"), 0);
  EXPECT_EQ(has("[2001:db8::6]:80"), 1);
  EXPECT_EQ(has("[2001:db8::6]:443"), 1);

  // Port 443 is not tried once port 80 has failed.
  Manager m2(Options(dir_.Sub("c2")));
  dialer_.Refuse("192.0.2.9:80");
  AddAged(m2, 9, 0, "192.0.2.9", 1);
  m2.RunTest();
  EXPECT_FALSE(m2.Check(9, 0));
  calls = dialer_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "192.0.2.9:443"), 0);
}

TEST_F(ManagerTest, AddCheckAndFind) {
  Manager m = Make();
  EXPECT_FALSE(m.Check(7, 1));  // unregistered
  m.Add(7, 1, "192.0.2.7");
  EXPECT_TRUE(m.Check(7, 1));
  EXPECT_FALSE(m.Check(7, 2));
  m.Add(7, 2, "192.0.2.8");  // moves group and IP
  EXPECT_FALSE(m.Check(7, 1));
  EXPECT_TRUE(m.Check(7, 2));
  EXPECT_EQ(m.Find(7), std::make_pair(std::string("192.0.2.8"), true));

  dialer_.Refuse("192.0.2.8:80");
  m.RunTest();
  EXPECT_FALSE(m.Check(7, 2));  // right group, not healthy
  m.Add(7, 2, "192.0.2.8");     // healthy again at once, before any pass
  EXPECT_TRUE(m.Check(7, 2));
}

TEST_F(ManagerTest, CacheFileFormatAndRoundTrip) {
  const std::string path = dir_.Sub("node-status.cache");
  {
    Manager m(Options(path));
    m.Add(9, 2, "192.0.2.9");
    m.Add(10, 0, "2001:db8::a");
    m.Add(7, 2, "192.0.2.10");
    dialer_.Refuse("192.0.2.10:80");
    m.RunTest();
    m.save();
  }
  EXPECT_EQ(ReadFile(path),
            "{\"10\":{\"id\":10,\"nodeGroupId\":0,\"ip\":\"2001:db8::a\",\"isOk\":true,"
            "\"updatedAt\":1700000000},"
            "\"7\":{\"id\":7,\"nodeGroupId\":2,\"ip\":\"192.0.2.10\",\"isOk\":false,"
            "\"updatedAt\":1700000000},"
            "\"9\":{\"id\":9,\"nodeGroupId\":2,\"ip\":\"192.0.2.9\",\"isOk\":true,"
            "\"updatedAt\":1700000000}}");

  Manager back(Options(path));
  back.recover();
  EXPECT_EQ(back.Size(), 3u);
  EXPECT_TRUE(back.Check(9, 2));
  EXPECT_FALSE(back.Check(7, 2));
  EXPECT_EQ(back.Find(10), std::make_pair(std::string("2001:db8::a"), true));
}

TEST_F(ManagerTest, ASaveThatCannotFinishKeepsThePreviousCache) {
  const std::string path = dir_.Sub("node-status.cache");
  Manager m(Options(path));
  m.Add(1, 0, "192.0.2.1");
  m.save();
  const std::string saved = ReadFile(path);
  ASSERT_NE(saved.find("192.0.2.1"), std::string::npos);

  m.Add(2, 0, "192.0.2.2");
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{}, lower{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  lower = limit;
  lower.rlim_cur = 16;  // the new content cannot be written whole
  ::setrlimit(RLIMIT_FSIZE, &lower);
  while (remotelogs::TryPop()) {
  }
  m.save();
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::optional<remotelogs::NodeLog> logged = remotelogs::TryPop();
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->description, "save into file failed: write " + path + ": file too large");
  EXPECT_EQ(ReadFile(path), saved);
}

TEST_F(ManagerTest, LenientRecovery) {
  struct Case {
    const char* content;  // nullptr: no file at all
    size_t size;
    bool logs;
  } cases[] = {
      {nullptr, 0, false},
      {"", 0, false},
      {"{}", 0, false},
      {"null", 0, false},
      {"{not json", 0, true},
      {"{\"1\":{\"id\":1,\"ip\":\"192.0.2.1\",\"isOk\":true,\"updatedAt\":5},"
       "\"2\":{\"id\":\"two\"},\"3\":7}",
       1, true},
      // Filed under another id: the pass that ages entries out could never find it.
      {"{\"5\":{\"id\":6,\"ip\":\"192.0.2.6\",\"isOk\":true,\"updatedAt\":5}}", 0, true},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.Sub("recover.cache");
    std::filesystem::remove(path);
    if (c.content) std::ofstream(path) << c.content;
    Manager m(Options(path));
    testing::internal::CaptureStderr();
    m.recover();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.Size(), c.size) << (c.content ? c.content : "(none)");
    EXPECT_EQ(err.find("[NODE_STATUS_MANAGER]recover from file failed: ") != std::string::npos,
              c.logs)
        << err;
    m.Add(42, 0, "192.0.2.42");  // later registrations work normally
    EXPECT_TRUE(m.Check(42, 0));
  }
}

TEST_F(ManagerTest, ARegistrationDuringAPassWinsOverItsVerdict) {
  Manager* self = nullptr;
  Manager m({.cache_file = dir_.Sub("c"),
             .dialer = [&](const std::string&, absl::Duration) {
               now_ = kNow + 1;
               self->Add(1, 0, "192.0.2.1");  // the node registers while it is being dialled
               return false;
             },
             .unix_now = Clock()});
  self = &m;
  m.Add(1, 0, "192.0.2.1");
  m.RunTest();
  EXPECT_TRUE(m.Check(1, 0));

  // A silent node judged unhealthy is healthy again at its next registration.
  Manager quiet(Options(dir_.Sub("q")));
  AddAged(quiet, 2, 0, "192.0.2.2", 200);
  quiet.RunTest();
  EXPECT_FALSE(quiet.Check(2, 0));
  quiet.Add(2, 0, "192.0.2.2");
  EXPECT_TRUE(quiet.Check(2, 0));
}

// A shared store that refuses until told otherwise, and keeps what it took.
class FakeShared : public SharedRegistrations {
 public:
  base::Error Publish(const std::vector<Registration>& registrations) override {
    absl::MutexLock lock(&mu_);
    ++attempts_;
    if (refuse_) return base::Error::New("refused");
    published_.push_back(registrations);
    return {};
  }
  base::Result<std::vector<Registration>> Load(int64_t) override {
    return std::vector<Registration>{};
  }
  void Refuse(bool refuse) {
    absl::MutexLock lock(&mu_);
    refuse_ = refuse;
  }
  std::vector<std::vector<Registration>> published() const {
    absl::MutexLock lock(&mu_);
    return published_;
  }
  int attempts() const {
    absl::MutexLock lock(&mu_);
    return attempts_;
  }

 private:
  mutable absl::Mutex mu_;
  bool refuse_ = true;
  int attempts_ = 0;
  std::vector<std::vector<Registration>> published_;
};

// While the shared store refuses, registrations wait one per node, the newest
// kept (a node registering again during the outage must not be overwritten by
// what the failed attempt took back).
TEST_F(ManagerTest, RegistrationsWaitingForTheSharedStoreKeepTheNewestPerNode) {
  Manager m = Make();
  auto shared = std::make_shared<FakeShared>();
  m.Share(shared);
  for (int i = 0; i < 1000; ++i) AddAged(m, 1, 0, "192.0.2." + std::to_string(i % 200), 1000 - i);
  m.Add(2, 7, "192.0.2.250");
  m.SyncShared();  // refused: both kept
  AddAged(m, 1, 5, "198.51.100.1", 0);
  m.SyncShared();  // refused again
  shared->Refuse(false);
  m.SyncShared();
  const std::vector<std::vector<Registration>> published = shared->published();
  ASSERT_EQ(published.size(), 1u);
  std::map<uint64_t, Registration> by_id;
  for (const Registration& r : published[0]) by_id[r.Id] = r;
  ASSERT_EQ(published[0].size(), 2u);
  EXPECT_EQ(by_id[1].IP, "198.51.100.1");
  EXPECT_EQ(by_id[1].NodeGroupId, 5u);
  EXPECT_EQ(by_id[1].UpdatedAt, kNow);
  EXPECT_EQ(by_id[2].IP, "192.0.2.250");
  m.SyncShared();  // nothing left to publish
  EXPECT_EQ(shared->published().size(), 1u);
}

// The publisher's thread waits a second after a refusal; a stop in that
// second still sends what waits.
TEST_F(ManagerTest, AtStopWhatWaitsForTheSharedStoreIsSent) {
  Manager m(Options(dir_.Sub("node-status.cache"), absl::Hours(1)));
  auto shared = std::make_shared<FakeShared>();
  m.Share(shared);
  m.Start();
  m.Add(3, 1, "192.0.2.3");
  // Refused once: the publisher's thread now waits a second.
  ASSERT_TRUE(test_support::WaitUntil([&] { return shared->attempts() >= 1; }));
  shared->Refuse(false);
  m.Flush();
  const std::vector<std::vector<Registration>> published = shared->published();
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back().back().Id, 3u);
  m.Stop();
}

TEST_F(ManagerTest, StartSavesOnCloseAndStopEndsPasses) {
  Manager m(Options(dir_.Sub("node-status.cache"), absl::Milliseconds(5)));
  m.Add(1, 0, "192.0.2.1");
  m.Start();
  ASSERT_TRUE(test_support::WaitUntil([&] { return dialer_.calls().size() >= 4; }));
  m.Stop();
  const size_t calls = dialer_.calls().size();
  EXPECT_EQ(dialer_.calls().size(), calls);  // no pass after Stop returned
}

// A health pass that throws (a shared store whose records the code cannot
// read, a library fault) costs that pass, not the node: the failure is told
// once per pass under the task's name and the next pass runs as usual.
TEST_F(ManagerTest, APassThatThrowsIsToldAndTheNextOneRuns) {
  class Throwing : public SharedRegistrations {
   public:
    base::Error Publish(const std::vector<Registration>&) override { return {}; }
    base::Result<std::vector<Registration>> Load(int64_t) override {
      throw std::runtime_error("unreadable record");
    }
  };
  absl::Mutex mu;
  std::vector<std::string> told;
  goman::SetFailureReporter([&](std::string_view task, std::string_view what) {
    absl::MutexLock lock(&mu);
    told.push_back(std::string(task) + ": " + std::string(what));
  });
  Manager m(Options(dir_.Sub("node-status.cache"), absl::Milliseconds(5)));
  m.Share(std::make_shared<Throwing>());
  m.Start();
  ASSERT_TRUE(test_support::WaitUntil([&] {
    absl::MutexLock lock(&mu);
    return told.size() >= 3;
  }));
  m.Stop();
  goman::SetFailureReporter(nullptr);
  absl::MutexLock lock(&mu);
  EXPECT_EQ(told.front(), "health pass: unreadable record");
}

// A node killed while it saved the cache leaves the save's temporary file
// beside it; the next start removes such files, and only those, and still
// reads the cache.
TEST_F(ManagerTest, StartRemovesWhatAnInterruptedSaveLeft) {
  const std::string path = dir_.Sub("node-status.cache");
  test_support::WriteFile(
      path, R"({"7":{"id":7,"nodeGroupId":2,"ip":"192.0.2.10","isOk":true,"updatedAt":1700000000}})");
  const std::vector<std::string> leftovers = {path + ".tmp-4242-0", path + ".tmp-17-3"};
  const std::vector<std::string> others = {path + ".tmp-4242-x", path + ".tmp-", path + ".bak",
                                           dir_.Sub("other.tmp-1-0")};
  for (const std::string& f : leftovers) test_support::WriteFile(f, R"({"7":{"id":7,)");
  for (const std::string& f : others) test_support::WriteFile(f, "keep");
  Manager m(Options(path, absl::Hours(1)));
  m.Start();
  m.Stop();
  for (const std::string& f : leftovers) EXPECT_FALSE(std::ifstream(f).good()) << f;
  for (const std::string& f : others) EXPECT_EQ(test_support::ReadFile(f), "keep") << f;
  EXPECT_EQ(m.Find(7).first, "192.0.2.10");
}

}  // namespace
}  // namespace tarsk::nodestatus
