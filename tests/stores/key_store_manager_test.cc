#include "stores/key_store_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <thread>

#include "absl/synchronization/notification.h"
#include "fasttime/fasttime.h"
#include "kvstore/store.h"
#include "kvstore/table.h"
#include "metrics/metrics.h"
#include "nodestatus/manager.h"
#include "stores/key_store.h"
#include "stores/read_rule.h"
#include "test_support/metrics_text.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace tarsk::stores {
namespace {

using test_support::Sample;

constexpr int64_t kNow = 1700000000;

class KeyStoreManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fasttime::SetUnixForTesting(kNow);
    registry_ = std::make_unique<nodestatus::Manager>(nodestatus::ManagerOptions{
        .cache_file = dir_.Sub("node-status.cache"),
        .dialer = [this](const std::string& address, absl::Duration) {
          return refused_ip_.empty() || address.rfind(refused_ip_ + ":", 0) != 0;
        }});
  }
  void TearDown() override {
    manager_.reset();
    fasttime::Refresh();
  }

  // A manager that is not open yet: operations queue up for its workers.
  KeyStoreManager& Make(KeyStoreManagerOptions options = {}) {
    options.dir = dir_.path() + "/data/";
    options.registry = registry_.get();
    manager_ = std::make_unique<KeyStoreManager>(std::move(options));
    return *manager_;
  }
  KeyStoreManager& Open(KeyStoreManagerOptions options = {}) {
    options.start_purge = false;
    Make(std::move(options));
    base::Error err = manager_->Open();
    EXPECT_TRUE(err.ok()) << err.message();
    return *manager_;
  }
  // The stored expiry of an entry, or 0 when there is none.
  uint64_t Stored(const std::string& hash, uint64_t node) {
    auto holders = manager_->Holders(hash);
    EXPECT_TRUE(holders.ok()) << holders.error().message();
    if (!holders.ok()) return 0;
    for (const Holder& h : *holders) {
      if (h.nodeId == node) return h.expiresAt;
    }
    return 0;
  }
  // Waits until every queued operation has been applied.
  void Drain() {
    ASSERT_TRUE(test_support::WaitUntil([&] { return manager_->QueueSize() == 0; }));
    const uint64_t target = queued_;
    ASSERT_TRUE(test_support::WaitUntil([&] { return manager_->AppliedOps() >= target; }));
  }
  void Write(const std::string& hash, uint64_t node, uint64_t expiresAt) {
    ASSERT_TRUE(manager_->SetKeyAsync(EntryKey(hash, node), expiresAt));
    ++queued_;
  }
  uint64_t Read(const std::string& hash, uint64_t asker, uint64_t group) {
    auto [id, err] = manager_->GetKey(hash, asker, group);
    EXPECT_TRUE(err.ok()) << err.message();
    return id;
  }

  test_support::TempDir dir_;
  std::string refused_ip_;  // set before health passes only
  metrics::Registry metrics_;  // outlives the manager, which records into it
  std::unique_ptr<nodestatus::Manager> registry_;
  std::unique_ptr<KeyStoreManager> manager_;
  uint64_t queued_ = 0;
};

TEST(KeyStoreLayoutTest, ShardsKeysAndLoad) {
  EXPECT_EQ(ShardOf("abc"), 11);
  EXPECT_EQ(ShardOf("\xC3\xA9"), 12);
  EXPECT_EQ(EntryKey("abc", 5), std::string("abc\0\0\0\0\0\0\0\x05", 11));
  EXPECT_EQ(EntryKey("", 0x0102030405060708ULL), "\x01\x02\x03\x04\x05\x06\x07\x08");

  using Load = std::optional<std::pair<double, double>>;
  struct Case {
    Load load;
    int count;
  } cases[] = {
      {std::nullopt, 50},      {Load({0.5, 2.9}), 100}, {Load({3, 1}), 50},
      {Load({21, 21}), 20},    {Load({21, 19}), 50},    {Load({20, 25}), 50},
  };
  for (const Case& c : cases) EXPECT_EQ(PurgeCountForLoad(c.load), c.count);
}

TEST_F(KeyStoreManagerTest, StoredBytesOfAnEntry) {
  KeyStoreManager& m = Open();
  ASSERT_TRUE(m.SetKey(EntryKey("abc", 5), 1700000000).ok());
  ASSERT_TRUE(m.Close().ok());
  auto store = kvstore::OpenStoreDir(dir_.path() + "/data/", "keys11");
  ASSERT_TRUE(store.ok()) << store.error().message();
  const std::string stored_key("$keys$keys$K$abc\0\0\0\0\0\0\0\x05", 24);
  {
    auto value = (*store)->Get(stored_key);  // pins the engine until it goes
    ASSERT_TRUE(value.ok()) << value.error().message();
    EXPECT_EQ(value->value(), std::string("\0\0\0\0\x65\x53\xF1\x00", 8));
  }
  EXPECT_TRUE((*store)->Close().ok());
}

// With the holder cache on, a read after any kind of write sees that write,
// even when the same hash was read (and cached) just before it.
TEST_F(KeyStoreManagerTest, ReadsThroughTheHolderCacheSeeEveryWrite) {
  KeyStoreManager& m = Open({.shard_options = {.holder_cache_bytes = 1 << 20}});
  registry_->Add(1, 7, "127.0.0.2");
  registry_->Add(2, 7, "127.0.0.3");
  const std::string key = EntryKey("h", 2);
  struct Step {
    const char* name;
    std::function<void()> write;
    uint64_t want;
    bool cached = true;  // the third read is answered from the cache
  } steps[] = {
      {"queued write", [&] { Write("h", 2, kNow + 100); Drain(); }, 2},
      {"queued delete", [&] { ASSERT_TRUE(m.DeleteKeyAsync(key)); ++queued_; Drain(); }, 0},
      {"write", [&] { ASSERT_TRUE(m.SetKey(key, kNow + 10).ok()); }, 2},
      {"the clock reaches the expiry", [&] { fasttime::SetUnixForTesting(kNow + 10); }, 0},
      // Deleted by the sweep: even with the clock set back, it stays gone.
      {"sweep", [&] {
         fasttime::SetUnixForTesting(kNow + 11);
         ASSERT_TRUE(m.PurgeExpiredKeys(0).ok());
         fasttime::SetUnixForTesting(kNow);
       }, 0},
      {"write to expire", [&] { ASSERT_TRUE(m.SetKey(key, kNow + 10).ok()); }, 2},
      // Dropped by a compaction: with the clock set back, gone as well; the
      // store answers until the clock has passed the drop again.
      {"compaction", [&] {
         fasttime::SetUnixForTesting(kNow + 11);
         ASSERT_TRUE(m.Compact().ok());
         fasttime::SetUnixForTesting(kNow);
       }, 0, false},
      {"write again", [&] {
         fasttime::SetUnixForTesting(kNow + 11);
         ASSERT_TRUE(m.SetKey(key, kNow + 100).ok());
       }, 2},
      {"delete", [&] { ASSERT_TRUE(m.DeleteKey(key).ok()); }, 0},
  };
  EXPECT_EQ(Read("h", 1, 7), 0u);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    // A hash is cached on its second miss, so by the third read the answer
    // is the cache's.
    EXPECT_EQ(Read("h", 1, 7), step.want);
    EXPECT_EQ(Read("h", 1, 7), step.want);
    const uint64_t hits = m.Stats().holderCacheHits;
    EXPECT_EQ(Read("h", 1, 7), step.want);
    EXPECT_EQ(m.Stats().holderCacheHits, hits + (step.cached ? 1 : 0));
  }
  // A closed store answers no read, cached or not.
  ASSERT_TRUE(m.Close().ok());
  EXPECT_FALSE(m.GetKey("h", 1, 7).second.ok());
}

// Reads, both ways, are judged by the clock the manager is given, whatever
// the clock cache (which the shards sweep by) says.
TEST_F(KeyStoreManagerTest, ReadsAreJudgedByTheGivenClock) {
  std::atomic<int64_t> clock{kNow};
  KeyStoreManager& m = Open({.unix_now = [&] { return clock.load(); }});
  registry_->Add(1, 7, "127.0.0.2");
  registry_->Add(2, 7, "127.0.0.3");
  ASSERT_TRUE(m.SetKey(EntryKey("h", 2), kNow + 10).ok());
  const struct {
    int64_t given, cache;
    uint64_t want;
  } cases[] = {
      {kNow + 9, kNow, 2},       // before the expiry
      {kNow + 10, kNow, 0},      // reached by the given clock only
      {kNow + 5, kNow + 11, 2},  // passed by the clock cache only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given - kNow);
    clock = c.given;
    fasttime::SetUnixForTesting(c.cache);
    EXPECT_EQ(Read("h", 1, 7), c.want);
    auto answered = std::make_shared<std::pair<absl::Notification, uint64_t>>();
    m.GetKeyAsync("h", 1, 7, [answered](uint64_t id, base::Error err) {
      EXPECT_TRUE(err.ok()) << err.message();
      answered->second = id;
      answered->first.Notify();
    });
    ASSERT_TRUE(answered->first.WaitForNotificationWithTimeout(absl::Seconds(10)));
    EXPECT_EQ(answered->second, c.want);
  }
}

// Reads made while a write is being committed see, and may cache, what was
// there before; once the write returns, reads see it.
TEST_F(KeyStoreManagerTest, ReadsDuringACommitDoNotHideIt) {
  registry_->Add(2, 7, "127.0.0.3");
  KeyStore shard(dir_.path() + "/data/", "keys3", {.holder_cache_bytes = 1 << 20});
  ASSERT_TRUE(shard.Open().ok());
  auto read = [&] {
    HolderList holders;
    EXPECT_TRUE(shard.ReadHolders("h", kNow, &holders).ok());
    return ReadRule(1, 7, registry_.get(), kNow).Answer(holders, {}).first;
  };
  uint64_t before = 0;
  shard.SetTestHooks({.commit_fault = [&](std::span<const KeyOp* const>) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read(), before);
    return base::Error();
  }});
  const std::string key = EntryKey("h", 2);
  auto apply = [&](KeyOp op) {
    const KeyOp* ops[] = {&op};
    shard.Apply(ops, [](const KeyOp&, const base::Error& err) { ADD_FAILURE() << err.message(); });
  };
  struct Step {
    const char* name;
    std::function<void()> write;
    uint64_t want;
  } steps[] = {
      {"write", [&] { ASSERT_TRUE(shard.SetKey(key, kNow + 100).ok()); }, 2},
      {"delete", [&] { ASSERT_TRUE(shard.DeleteKey(key).ok()); }, 0},
      {"queued write", [&] { apply({.key = key, .expiresAt = kNow + 100}); }, 2},
      {"queued delete", [&] { apply({.key = key, .isDeleted = true}); }, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read(), step.want);
    before = step.want;
  }
  EXPECT_GT(shard.Stats().holderCacheHits, 0u);
  shard.SetTestHooks({});
  ASSERT_TRUE(shard.Close().ok());
}

TEST_F(KeyStoreManagerTest, PurgeSweepsInBoundedPasses) {
  KeyStore shard(dir_.path() + "/data/", "keys3");
  ASSERT_TRUE(shard.Open().ok());
  for (uint64_t n = 1; n <= 120; ++n) ASSERT_TRUE(shard.SetKey(EntryKey("h", n), kNow + 10).ok());
  auto remaining = [&] { return *shard.table()->Count(); };

  ASSERT_TRUE(shard.PurgeExpiredKeys(50).ok());  // visits 1..50, nothing expired yet
  EXPECT_EQ(remaining(), 120);
  fasttime::SetUnixForTesting(kNow + 10);         // expiry equal to now: kept
  ASSERT_TRUE(shard.PurgeExpiredKeys(50).ok());  // visits 51..100
  EXPECT_EQ(remaining(), 120);
  fasttime::SetUnixForTesting(kNow + 11);
  ASSERT_TRUE(shard.PurgeExpiredKeys(50).ok());  // visits 101..120
  EXPECT_EQ(remaining(), 100);
  ASSERT_TRUE(shard.PurgeExpiredKeys(50).ok());  // visits nothing: position resets
  EXPECT_EQ(remaining(), 100);
  ASSERT_TRUE(shard.PurgeExpiredKeys(0).ok());   // 0 means 50: visits 1..50 again
  EXPECT_EQ(remaining(), 50);
  ASSERT_TRUE(shard.PurgeExpiredKeys(-5).ok());  // 51..100
  EXPECT_EQ(remaining(), 0);
  ASSERT_TRUE(shard.Close().ok());
}

TEST_F(KeyStoreManagerTest, QueueFailuresAndShutdown) {
  KeyStoreManager& m = Open();
  const std::string longest(8184, 'x'), too_long(8185, 'x');
  testing::internal::CaptureStderr();
  Write(longest, 1, kNow + 100);
  Write(too_long, 1, kNow + 100);
  Write("after-the-bad-one", 1, kNow + 100);
  Drain();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[KEY_STORE_MANAGER]set key failed: too long key"), std::string::npos) << err;
  registry_->Add(1, 0, "127.0.0.2");
  EXPECT_EQ(Read(longest, 2, 0), 1u);
  EXPECT_EQ(Read(too_long, 2, 0), 0u);
  EXPECT_EQ(Read("after-the-bad-one", 2, 0), 1u);

  // Deleting what is not there is no error.
  EXPECT_TRUE(m.DeleteKey(EntryKey("never-written", 1)).ok());
  ASSERT_TRUE(m.DeleteKeyAsync(EntryKey(longest, 1)));
  ++queued_;
  Drain();
  EXPECT_EQ(Read(longest, 2, 0), 0u);

  // Once a shard is closed, failing operations are not logged.
  ASSERT_TRUE(m.Close().ok());
  EXPECT_TRUE(m.isClosed());
  testing::internal::CaptureStderr();
  Write("x", 1, kNow + 100);
  Drain();
  EXPECT_FALSE(m.PurgeExpiredKeys(50).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Every series read at scrape time comes from its own figure of the manager.
TEST_F(KeyStoreManagerTest, MetricsReadTheManagerAtEachScrape) {
  KeyStoreManager& m = Open({.queue_capacity = 1234,
                             .shard_options = {.holder_cache_bytes = 1 << 20},
                             .metrics = &metrics_});
  Write("m1", 1, kNow + 100);
  Write("m2", 1, kNow + 100);
  Write("m3", 1, kNow - 100);
  Drain();
  Read("m1", 2, 0);
  Read("m1", 2, 0);
  ASSERT_TRUE(m.PurgeExpiredKeys(50).ok());
  const std::string scrape = metrics_.Scrape();
  const PurgeStats sweep = m.purgeStats();
  const StoreStats store = m.Stats();
  struct Case {
    std::string series;
    double want;
  } cases[] = {
      {"tarsk_index_queue_accepted_total", 3},
      {"tarsk_index_queue_applied_total", 3},
      {"tarsk_index_queue_depth", 0},
      {"tarsk_index_queue_bytes", 0},
      {"tarsk_index_queue_capacity", 1234},
      {"tarsk_index_sweep_passes_total", static_cast<double>(sweep.passes)},
      {"tarsk_index_sweep_visited_total", static_cast<double>(sweep.visited)},
      {"tarsk_index_sweep_removed_total", static_cast<double>(sweep.removed)},
      {"tarsk_index_sweep_last_cycle_seconds", sweep.lastCycleSeconds},
      {"tarsk_index_store_live_data_bytes", static_cast<double>(store.liveDataBytes)},
      {"tarsk_index_store_memtable_bytes", static_cast<double>(store.memtableBytes)},
      {"tarsk_index_store_estimated_entries", static_cast<double>(store.estimatedEntries)},
      {"tarsk_index_store_pending_compaction_bytes",
       static_cast<double>(store.pendingCompactionBytes)},
      {"tarsk_index_store_running_compactions", static_cast<double>(store.runningCompactions)},
      {"tarsk_index_store_write_stalls_total", static_cast<double>(store.writeStalls)},
      {"tarsk_index_holder_cache_reads_total{result=\"hit\"}",
       static_cast<double>(store.holderCacheHits)},
      {"tarsk_index_holder_cache_reads_total{result=\"miss\"}",
       static_cast<double>(store.holderCacheMisses)},
      {"tarsk_index_holder_cache_bytes", static_cast<double>(store.holderCacheBytes)},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(Sample(scrape, c.series), c.want) << c.series;
  EXPECT_EQ(store.holderCacheHits + store.holderCacheMisses, 2u);
  EXPECT_GE(Sample(scrape, "tarsk_index_sweep_cycle_age_seconds"), 0);
  EXPECT_NE(scrape.find("# HELP tarsk_index_store_live_data_bytes Table files holding live "
                        "data, all shards\n# TYPE tarsk_index_store_live_data_bytes gauge"),
            std::string::npos)
      << scrape;
}

TEST_F(KeyStoreManagerTest, FullQueueDropsInsteadOfBlocking) {
  KeyStoreManagerOptions options;
  options.queue_capacity = 2;
  options.workers = 1;
  KeyStoreManager& m = Open(options);
  // Fill faster than one worker can drain; some offer must fail at once.
  bool dropped = false;
  for (int i = 0; i < 100000 && !dropped; ++i) dropped = !m.SetKeyAsync(EntryKey("q", 1), 1);
  EXPECT_TRUE(dropped);
}

// A stop applies what the queue holds at once, however long the workers
// would have let it gather, and takes nothing after; a store that cannot keep
// up costs at most the bound, and what is left is counted.
TEST_F(KeyStoreManagerTest, DrainAppliesTheQueueBeforeAStop) {
  {
    KeyStoreManager& m = Open({.apply_linger = absl::Hours(1)});
    for (int i = 0; i < 1000; ++i) Write("h" + std::to_string(i), 1, kNow + 100);
    const DrainResult result = m.Drain(absl::Seconds(30));
    EXPECT_EQ(result.applied, 1000u);
    EXPECT_TRUE(result.complete());
    for (int i = 0; i < 1000; i += 97) EXPECT_EQ(Stored("h" + std::to_string(i), 1), kNow + 100u);
    EXPECT_FALSE(m.SetKeyAsync(EntryKey("late", 1), kNow + 100));
    EXPECT_FALSE(m.DeleteKeyAsync(EntryKey("h1", 1)));
    EXPECT_EQ(m.Drain(absl::Seconds(30)).applied, 1000u);  // a second stop changes nothing
    EXPECT_EQ(Stored("late", 1), 0u);
    EXPECT_EQ(Stored("h1", 1), kNow + 100u);
  }
  absl::Notification release;
  KeyStoreManager& m = Open({.workers = 1,
                             .apply_linger = absl::Hours(1),
                             .test_hooks = {.commit_fault = [&](std::span<const KeyOp* const>) {
                               release.WaitForNotification();
                               return base::Error();
                             }}});
  Write("stuck", 1, kNow + 100);
  const absl::Time start = absl::Now();
  const DrainResult stuck = m.Drain(absl::Milliseconds(200));
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(200));
  EXPECT_EQ(stuck.left, 1u);
  release.Notify();
}

// The queue is bounded in memory too: large hashes cannot make it hold more
// than its share, and what does not fit is dropped like a full queue's
// overflow. A key the store can never hold fails at once instead of waiting.
TEST_F(KeyStoreManagerTest, TheQueueIsBoundedInBytesAndRefusesKeysTooLongAtOnce) {
  KeyStoreManager& m = Make({.queue_capacity_bytes = 32 << 10});  // not open: nothing leaves
  const std::string big(7000, 'b');
  int taken = 0;
  for (int i = 0; i < 10; ++i) taken += m.SetKeyAsync(EntryKey(big + std::to_string(i), 1), 1);
  EXPECT_EQ(taken, 4);
  EXPECT_LE(m.QueueBytes(), size_t{32} << 10);
  EXPECT_TRUE(m.SetKeyAsync(EntryKey("small", 1), 1));  // room for what fits

  testing::internal::CaptureStderr();
  const uint64_t applied = m.AppliedOps();
  EXPECT_TRUE(m.SetKeyAsync(EntryKey(std::string(8185, 'x'), 1), kNow + 100));
  EXPECT_EQ(m.AppliedOps(), applied + 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[KEY_STORE_MANAGER]set key failed: too long key"), std::string::npos) << err;
  EXPECT_EQ(m.QueueSize(), 5u);
}

TEST_F(KeyStoreManagerTest, OperationsOnOneEntryApplyInQueueOrder) {
  KeyStoreManagerOptions options;
  options.workers = 4;
  KeyStoreManager& m = Make(options);
  struct Last {
    bool deleted = true;
    uint64_t expiresAt = 0;
  };
  std::map<std::pair<std::string, uint64_t>, Last> last;
  absl::Mutex mu;
  uint64_t seq = 0;
  // Queues one operation and remembers it as the entry's last.
  auto queue = [&](const std::string& hash, uint64_t node, bool del) {
    absl::MutexLock lock(&mu);  // fixes the queue order the test compares against
    const uint64_t expires = kNow + ++seq;
    ASSERT_TRUE(del ? m.DeleteKeyAsync(EntryKey(hash, node))
                    : m.SetKeyAsync(EntryKey(hash, node), expires));
    last[{hash, node}] = del ? Last{} : Last{false, expires};
    ++queued_;
  };

  // A worker takes up to 4096 operations at once. Make a write of two
  // entries the last operation of one such take, behind work on other shards,
  // and a delete and a newer write of them the first of the next take.
  std::string late_a, late_b;
  for (int i = 0; late_b.empty(); ++i) {
    std::string h = "late" + std::to_string(i);
    if (ShardOf(h) != kShards - 1) continue;
    (late_a.empty() ? late_a : late_b) = h;
  }
  int filler = 0;
  while (seq < 4094) {
    std::string h = "fill" + std::to_string(filler++);
    if (ShardOf(h) != kShards - 1) queue(h, 1, false);
  }
  queue(late_a, 1, false);
  queue(late_b, 1, false);
  queue(late_a, 1, true);
  queue(late_b, 1, false);

  // Then several producers interleave writes and deletes of a few entries
  // while the workers start on the backlog.
  constexpr int kProducers = 4, kOpsEach = 20000;
  std::atomic<int> offered{0};
  auto produce = [&](int p) {
    std::mt19937_64 rng(p);
    for (int i = 0; i < kOpsEach; ++i, ++offered) {
      queue("k" + std::to_string(rng() % 16), 1 + rng() % 4, rng() % 10 < 3);
    }
  };
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) producers.emplace_back(produce, p);
  ASSERT_TRUE(test_support::WaitUntil([&] { return offered >= kProducers * kOpsEach / 2; }));
  ASSERT_TRUE(m.Open().ok());
  for (auto& t : producers) t.join();
  Drain();

  std::vector<std::string> wrong;
  for (const auto& [entry, want] : last) {
    const uint64_t got = Stored(entry.first, entry.second);
    if (got != (want.deleted ? 0 : want.expiresAt)) wrong.push_back(entry.first);
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << last.size() << " entries, first "
                             << wrong.front();
}

TEST_F(KeyStoreManagerTest, AFailedGroupCommitIsRetriedOneByOne) {
  // Hashes of one shard, so they share a group commit with the bad one.
  std::vector<std::string> same;
  for (int i = 0; same.size() < 3; ++i) {
    std::string h = "h" + std::to_string(i);
    if (ShardOf(h) == ShardOf("poison")) same.push_back(h);
  }
  KeyStoreManagerOptions options;
  options.workers = 1;
  options.test_hooks.commit_fault = [](std::span<const KeyOp* const> ops) {
    for (const KeyOp* op : ops) {
      if (op->key.starts_with("poison")) return base::Error::New("injected fault");
    }
    return base::Error();
  };
  KeyStoreManager& m = Make(options);
  Write(same[0], 1, kNow + 100);
  Write("poison", 1, kNow + 100);
  Write(same[1], 1, kNow + 100);
  ASSERT_TRUE(m.DeleteKeyAsync(EntryKey("poison", 2)));
  ++queued_;
  Write(same[2], 1, kNow + 100);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(m.Open().ok());  // one batch, one group for the shard
  Drain();
  const std::string err = testing::internal::GetCapturedStderr();
  for (const std::string& h : same) EXPECT_EQ(Stored(h, 1), kNow + 100) << h;
  EXPECT_EQ(Stored("poison", 1), 0u);
  // Each failed operation is logged as itself, once.
  auto count = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[KEY_STORE_MANAGER]set key failed: injected fault"), 1u) << err;
  EXPECT_EQ(count("[KEY_STORE_MANAGER]delete key failed: injected fault"), 1u) << err;
}

TEST_F(KeyStoreManagerTest, PurgeKeepsAnEntryRenewedDuringItsPass) {
  KeyStore shard(dir_.path() + "/data/", "keys3");
  ASSERT_TRUE(shard.Open().ok());
  ASSERT_TRUE(shard.SetKey(EntryKey("h", 1), kNow - 5).ok());
  ASSERT_TRUE(shard.SetKey(EntryKey("h", 2), kNow - 5).ok());
  // A writeKey of node 1 is applied after the pass saw the entry expired.
  shard.SetTestHooks({.before_purge_delete = [&] {
    ASSERT_TRUE(shard.SetKey(EntryKey("h", 1), kNow + 3600).ok());
  }});
  PurgeCounts counts;
  ASSERT_TRUE(shard.PurgeExpiredKeys(50, &counts).ok());
  EXPECT_EQ(counts.visited, 2);
  EXPECT_EQ(counts.removed, 1);
  HolderList holders;
  ASSERT_TRUE(shard.ReadHolders("h", kNow, &holders).ok());
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].nodeId, 1u);
  EXPECT_EQ(holders[0].expiresAt, static_cast<uint64_t>(kNow + 3600));
  ASSERT_TRUE(shard.Close().ok());
}

TEST_F(KeyStoreManagerTest, TheSweepTaskRemovesExpiredEntriesPassByPass) {
  // 120 entries of one shard expire; each pass of the real task visits as
  // many entries per shard as the load averages of its tick allow.
  using Load = std::optional<std::pair<double, double>>;
  const std::vector<Load> loads = {Load({1, 1}), Load({25, 25}), std::nullopt, Load({5, 1})};
  absl::Mutex gate_mu;
  int allowed = 0, started = 0;
  KeyStoreManagerOptions options;
  options.purge_interval = absl::Milliseconds(1);
  // The task reads the load averages at the start of every pass: the test
  // lets one pass through at a time.
  options.load_average = [&]() -> Load {
    absl::MutexLock lock(&gate_mu);
    auto open = [&] { return allowed > started; };
    gate_mu.Await(absl::Condition(&open));
    const Load load = loads[std::min<size_t>(started, loads.size() - 1)];
    ++started;
    return load;
  };
  KeyStoreManager& m = Make(options);
  ASSERT_TRUE(m.Open().ok());
  for (uint64_t n = 1; n <= 120; ++n) Write("swept", n, kNow + 10);
  Write("zkept", 1, kNow + 1000);  // after them in key order
  Drain();
  auto remaining = [&] {
    auto holders = m.Holders("swept");
    return holders.ok() ? holders->size() : size_t{999};
  };
  auto pass = [&](uint64_t removed_before) {
    const uint64_t passes = m.purgeStats().passes;
    {
      absl::MutexLock lock(&gate_mu);
      ++allowed;
    }
    EXPECT_TRUE(test_support::WaitUntil([&] { return m.purgeStats().passes > passes; }));
    return m.purgeStats().removed - removed_before;
  };

  fasttime::SetUnixForTesting(kNow + 11);
  uint64_t removed = 0;
  for (uint64_t want : {100u, 20u, 0u}) {  // 100 at load 1, 20 at load 25
    const uint64_t got = pass(removed);
    removed += got;
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(remaining(), 0u);  // the third pass (load unreadable: 50) found the last ones gone
  EXPECT_EQ(Stored("zkept", 1), static_cast<uint64_t>(kNow + 1000));
  {
    absl::MutexLock lock(&gate_mu);
    allowed = 1 << 30;  // let the task run free so it can stop
  }
  manager_.reset();  // the task reads this test's locals
}

}  // namespace
}  // namespace tarsk::stores
