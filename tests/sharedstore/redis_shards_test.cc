#include "sharedstore/redis_shards.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <thread>
#include <vector>
#include <set>

#include "absl/synchronization/notification.h"
#include "fasttime/fasttime.h"
#include "nodestatus/manager.h"
#include "rediscluster/client.h"
#include "stores/key_store_manager.h"
#include "test_support/redis_cluster.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace tarsk::sharedstore {
namespace {

using stores::EntryKey;
using stores::KeyStoreManager;

// Reads of `hashes` by `node` as asker 2 in group 7, round and round on a
// thread of its own until Stop, counting those that failed and those that did
// not name holder 1.
class BackgroundReads {
 public:
  BackgroundReads(KeyStoreManager& node, std::vector<std::string> hashes)
      : thread_([this, &node, hashes = std::move(hashes)] {
          for (size_t i = 0; !done_; i = (i + 1) % hashes.size()) {
            auto [id, err] = node.GetKey(hashes[i], 2, 7);
            ++reads;
            if (!err.ok()) ++errors;
            if (id != 1) ++misses;
          }
        }) {}
  ~BackgroundReads() { Stop(); }
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<int> reads{0}, errors{0}, misses{0};

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: it reads the members above
};

// Two index nodes, A and B, over one cluster: what one writes the other reads.
class RedisShardsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    cluster_ = test_support::RedisCluster::Start({}, &error).release();
    ASSERT_NE(cluster_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(cluster_, nullptr);
    // Redis expires keys by its own clock, so the node's clock stays near it.
    now_ = static_cast<uint64_t>(std::time(nullptr));
    fasttime::SetUnixForTesting(static_cast<int64_t>(now_));
    registry_ = std::make_unique<nodestatus::Manager>(nodestatus::ManagerOptions{
        .cache_file = dir_.Sub("node-status.cache"),
        .dialer = [](const std::string&, absl::Duration) { return true; }});
    // A prefix of its own per test, so tests never see each other's keys.
    settings_.addrs = {cluster_->Masters().front()};
    settings_.prefix = std::string("t-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    a_ = Node();
    b_ = Node();
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    fasttime::Refresh();
  }

  std::unique_ptr<KeyStoreManager> Node() {
    auto shards = RedisShards::Connect(settings_);
    EXPECT_TRUE(shards.ok()) << shards.error().message();
    if (!shards.ok()) return nullptr;
    shared_.push_back(*shards);
    auto manager = std::make_unique<KeyStoreManager>(stores::KeyStoreManagerOptions{
        .dir = dir_.path() + "/unused/",
        .registry = registry_.get(),
        .start_purge = false,
        .shard_factory = (*shards)->Factory(),
    });
    EXPECT_TRUE(manager->Open().ok());
    return manager;
  }

  static void Drain(KeyStoreManager& m, uint64_t applied) {
    ASSERT_TRUE(test_support::WaitUntil([&] { return m.AppliedOps() >= applied; }));
  }
  // The answer of both read paths (the service uses the asynchronous one),
  // which must agree.
  static uint64_t Read(KeyStoreManager& m, const std::string& hash, uint64_t asker,
                       uint64_t group) {
    auto [id, err] = m.GetKey(hash, asker, group);
    EXPECT_TRUE(err.ok()) << err.message();
    // Shared with the callback, which may come after a failed wait.
    struct Answer {
      absl::Notification answered;
      uint64_t id = 0;
    };
    auto answer = std::make_shared<Answer>();
    m.GetKeyAsync(hash, asker, group, [answer](uint64_t found, base::Error async_err) {
      EXPECT_TRUE(async_err.ok()) << async_err.message();
      answer->id = found;
      answer->answered.Notify();
    });
    EXPECT_TRUE(answer->answered.WaitForNotificationWithTimeout(absl::Seconds(10)));
    const uint64_t async_id = answer->answered.HasBeenNotified() ? answer->id : 0;
    // A random pick among several holders may differ; none or one may not.
    if (id == 0 || async_id == 0) EXPECT_EQ(async_id, id) << hash;
    return id;
  }

  static test_support::RedisCluster* cluster_;
  test_support::TempDir dir_;
  uint64_t now_ = 0;
  std::unique_ptr<nodestatus::Manager> registry_;
  stores::RedisSettings settings_;
  std::vector<std::shared_ptr<RedisShards>> shared_;
  std::unique_ptr<KeyStoreManager> a_, b_;
};

test_support::RedisCluster* RedisShardsTest::cluster_ = nullptr;

// The read rules themselves run over every store in the stores conformance
// suite; here, what is the shared store's own: what one index node writes or
// deletes, another reads, and a write whose expiry has passed trims the
// holder out of the set at once.
TEST_F(RedisShardsTest, WhatOneNodeWritesTheOtherReads) {
  ASSERT_TRUE(a_ && b_);
  for (uint64_t n : {1, 2, 3}) registry_->Add(n, 7, "127.0.0." + std::to_string(n + 1));

  uint64_t queued = 0;
  auto write = [&](const std::string& hash, uint64_t node, uint64_t expiresAt) {
    ASSERT_TRUE(a_->SetKeyAsync(EntryKey(hash, node), expiresAt));
    ++queued;
  };
  for (uint64_t n : {1, 2, 3}) write("three", n, now_ + 100);
  Drain(*a_, queued);
  std::set<uint64_t> seen;
  for (int i = 0; i < 200 && seen.size() < 2; ++i) seen.insert(Read(*b_, "three", 2, 7));
  EXPECT_EQ(seen, (std::set<uint64_t>{1, 3}));

  // Delete on B, gone on A.
  ASSERT_TRUE(b_->DeleteKeyAsync(EntryKey("three", 1)));
  Drain(*b_, 1);
  seen.clear();
  for (int i = 0; i < 50; ++i) seen.insert(Read(*a_, "three", 2, 7));
  EXPECT_EQ(seen, (std::set<uint64_t>{3}));

  write("last-write-wins", 2, now_ + 100);
  write("last-write-wins", 2, now_ - 1);
  Drain(*a_, queued);
  auto holders = a_->Holders("last-write-wins");
  ASSERT_TRUE(holders.ok()) << holders.error().message();
  EXPECT_TRUE(holders->empty());
  write("last-write-wins", 3, now_ + 100);
  Drain(*a_, queued);
  holders = b_->Holders("last-write-wins");
  ASSERT_TRUE(holders.ok());
  ASSERT_EQ(holders->size(), 1u);
  EXPECT_EQ((*holders)[0].nodeId, 3u);
  EXPECT_EQ((*holders)[0].expiresAt, now_ + 100);
}

// A keeps the holders it read (only A's store has a cache here); whatever
// changes them elsewhere reaches A's answers, and A's own writes at once.
TEST_F(RedisShardsTest, ACachedReadSeesEveryChange) {
  ASSERT_TRUE(a_ && b_);
  for (uint64_t n : {1, 2, 3}) registry_->Add(n, 7, "127.0.0.1" + std::to_string(n));
  ReadCache* cache = shared_[0]->cache();
  ASSERT_NE(cache, nullptr);
  const std::string hash = "cached";
  const std::string key = shared_[0]->KeyOf(hash);
  const int slot = rediscluster::SlotOf(key);
  // The answer to node 3 of group 7, the way the service asks.
  auto ask = [&] {
    auto answer = std::make_shared<std::pair<absl::Notification, uint64_t>>();
    a_->GetKeyAsync(hash, 3, 7, [answer](uint64_t found, base::Error err) {
      EXPECT_TRUE(err.ok()) << err.message();
      answer->second = found;
      answer->first.Notify();
    });
    EXPECT_TRUE(answer->first.WaitForNotificationWithTimeout(absl::Seconds(10)));
    return answer->first.HasBeenNotified() ? answer->second : ~uint64_t{0};
  };
  // Reads until one is answered from the cache, so that the change after
  // it is one the cache must learn of; for a hash nobody holds, as often as
  // it takes a hash to be kept (it is from its second miss).
  auto cache_it = [&] {
    const uint64_t hits = cache->Hits();
    int reads = 0;
    EXPECT_TRUE(test_support::WaitUntil([&] {
      const uint64_t answer = ask();
      return cache->Hits() > hits || (answer == 0 && ++reads == 3);
    }));
  };
  auto other_master = [&] {
    for (const std::string& m : cluster_->Masters()) {
      if (m != cluster_->MasterOf(slot)) return m;
    }
    return std::string();
  };
  const std::vector<std::string> masters = cluster_->Masters();

  struct Change {
    std::string what;
    std::function<void()> make;
    uint64_t want;
  };
  for (const Change& c : std::vector<Change>{
           {"B writes a holder", [&] { ASSERT_TRUE(b_->SetKey(EntryKey(hash, 1), now_ + 100).ok()); },
            1},
           {"B deletes it and writes another",
            [&] {
              ASSERT_TRUE(b_->DeleteKey(EntryKey(hash, 1)).ok());
              ASSERT_TRUE(b_->SetKey(EntryKey(hash, 2), now_ + 100).ok());
            },
            2},
           {"Redis expires the set",
            [&] { ASSERT_TRUE(cluster_->Call(cluster_->MasterOf(slot), {"PEXPIRE", key, "1"})); },
            0},
           // No master tracks the write of a hash's first holder once its
           // slot went elsewhere, and a reader answered from memory asks
           // nobody who would tell it.
           {"the slot of a hash nobody holds moves, then B writes it",
            [&] {
              ASSERT_TRUE(cluster_->MoveSlot(slot, other_master()));
              ASSERT_TRUE(b_->SetKey(EntryKey(hash, 1), now_ + 100).ok());
            },
            1},
           {"A's tracking connections are cut, then B replaces the holder",
            [&] {
              for (const std::string& m : masters) {
                ASSERT_TRUE(cluster_->Call(m, {"CLIENT", "KILL", "TYPE", "pubsub"}));
              }
              ASSERT_TRUE(b_->DeleteKey(EntryKey(hash, 1)).ok());
              ASSERT_TRUE(b_->SetKey(EntryKey(hash, 2), now_ + 100).ok());
            },
            2},
           {"the slot moves, then B deletes",
            [&] {
              ASSERT_TRUE(cluster_->MoveSlot(slot, other_master()));
              ASSERT_TRUE(b_->DeleteKey(EntryKey(hash, 2)).ok());
            },
            0},
       }) {
    SCOPED_TRACE(c.what);
    cache_it();
    c.make();
    EXPECT_TRUE(test_support::WaitUntil([&] { return ask() == c.want; }));
  }

  // A's own writes, through either path, are answered at once.
  cache_it();
  ASSERT_TRUE(a_->SetKey(EntryKey(hash, 2), now_ + 100).ok());
  EXPECT_EQ(ask(), 2u);
  cache_it();
  ASSERT_TRUE(a_->DeleteKeyAsync(EntryKey(hash, 2)));
  Drain(*a_, 1);
  EXPECT_EQ(ask(), 0u);
}

// Writes name their script by its digest. A master without it (a promoted
// replica starts without scripts) must not lose a write nor let a later
// operation of the batch overtake it.
TEST_F(RedisShardsTest, WritesLandInOrderOnMastersThatLostTheScript) {
  ASSERT_TRUE(a_ && b_);
  registry_->Add(1, 7, "127.0.0.2");
  const auto flush_scripts = [&] {
    for (const std::string& m : cluster_->Masters()) {
      ASSERT_TRUE(cluster_->Call(m, {"SCRIPT", "FLUSH"}).has_value()) << m;
    }
  };
  flush_scripts();
  // One batch: the first write is refused for want of the script while the
  // delete after it runs; the delete must still come last.
  std::unique_ptr<stores::Shard> shard = shared_[0]->Factory()(0);
  const std::vector<stores::KeyOp> ops = {
      {EntryKey("noscript-gone", 1), now_ + 3600, false},
      {EntryKey("noscript-gone", 1), 0, true},
      {EntryKey("noscript-kept", 1), now_ + 3600, false},
  };
  const std::vector<const stores::KeyOp*> batch = {&ops[0], &ops[1], &ops[2]};
  int errors = 0;
  shard->Apply(batch, [&](const stores::KeyOp&, const base::Error&) { ++errors; });
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(Read(*b_, "noscript-gone", 2, 7), 0u);
  EXPECT_EQ(Read(*b_, "noscript-kept", 2, 7), 1u);

  flush_scripts();
  ASSERT_TRUE(a_->SetKey(EntryKey("noscript-one", 1), now_ + 3600).ok());
  EXPECT_EQ(Read(*b_, "noscript-one", 2, 7), 1u);
}

// No sweep: the set of a hash goes from Redis once its last holder expired.
TEST_F(RedisShardsTest, RedisExpiresTheSetAfterItsLastHolder) {
  ASSERT_TRUE(a_ && b_);
  ASSERT_TRUE(a_->SetKey(EntryKey("short-lived", 5), now_ + 1).ok());
  ASSERT_TRUE(a_->SetKey(EntryKey("long-lived", 5), now_ + 3600).ok());
  const std::string short_key = shared_[0]->KeyOf("short-lived");
  const std::string long_key = shared_[0]->KeyOf("long-lived");
  auto exists = [&](const std::string& key) {
    auto reply = shared_[0]->client().Run(rediscluster::Command{{"EXISTS", key}});
    return reply.ok() && reply->integer == 1;
  };
  EXPECT_TRUE(exists(long_key));
  EXPECT_TRUE(test_support::WaitUntil([&] { return !exists(short_key); },
                                      std::chrono::seconds(10)));
  EXPECT_TRUE(exists(long_key));
  EXPECT_TRUE(b_->PurgeExpiredKeys(100).ok());  // nothing to do, and no error
}

// An edge node registered through A is known to B after B's next pass, and
// B judges its health on its own.
TEST_F(RedisShardsTest, RegistrationsAreShared) {
  auto registry = [&](const std::string& name) {
    auto m = std::make_unique<nodestatus::Manager>(nodestatus::ManagerOptions{
        .cache_file = dir_.Sub(name + ".cache"),
        .dialer = [name](const std::string&, absl::Duration) { return name == "a"; }});
    auto shards = RedisShards::Connect(settings_);
    EXPECT_TRUE(shards.ok());
    if (shards.ok()) m->Share((*shards)->Registrations());
    return m;
  };
  auto a = registry("a");
  auto b = registry("b");
  a->Add(11, 3, "127.0.0.9");
  EXPECT_FALSE(b->Check(11, 3));
  a->SyncShared();  // what A's publisher does as soon as the node registers
  b->SyncShared();  // the first step of B's next pass
  EXPECT_TRUE(b->Check(11, 3));
  EXPECT_EQ(b->Find(11).first, "127.0.0.9");
  // Health stays each index node's own: B cannot reach the node, A can.
  a->RunTest();
  b->RunTest();
  EXPECT_TRUE(a->Check(11, 3));
  EXPECT_FALSE(b->Check(11, 3));
  // A newer registration through B (another IP) reaches A.
  fasttime::SetUnixForTesting(static_cast<int64_t>(now_) + 10);
  b->Add(11, 3, "127.0.0.10");
  b->SyncShared();
  a->SyncShared();
  EXPECT_EQ(a->Find(11).first, "127.0.0.10");

  // A registration published late (an index node that could not reach the
  // store for a while) does not put back what a newer one replaced.
  auto shards = RedisShards::Connect(settings_);
  ASSERT_TRUE(shards.ok());
  std::shared_ptr<nodestatus::SharedRegistrations> shared = (*shards)->Registrations();
  ASSERT_TRUE(shared->Publish({{11, 3, "127.0.0.99", static_cast<int64_t>(now_) + 5},
                               {12, 4, "127.0.0.12", static_cast<int64_t>(now_) + 5}})
                  .ok());
  auto loaded = shared->Load(0);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  std::map<uint64_t, std::string> ips;
  for (const nodestatus::Registration& r : *loaded) ips[r.Id] = r.IP;
  EXPECT_EQ(ips[11], "127.0.0.10");
  EXPECT_EQ(ips[12], "127.0.0.12");
}

// A slot moves to another master while B reads from it: every read still
// answers, without an error.
TEST_F(RedisShardsTest, ReadsGoOnWhileASlotMoves) {
  ASSERT_TRUE(a_ && b_);
  registry_->Add(1, 7, "127.0.0.2");
  const std::string hash = "moving";
  ASSERT_TRUE(a_->SetKey(EntryKey(hash, 1), now_ + 3600).ok());
  const int slot = rediscluster::SlotOf(shared_[0]->KeyOf(hash));
  const std::string from = cluster_->MasterOf(slot);
  std::string to;
  for (const std::string& m : cluster_->Masters()) {
    if (m != from) to = m;
  }
  ASSERT_FALSE(to.empty());

  BackgroundReads b_reads(*b_, {hash});
  ASSERT_TRUE(test_support::WaitUntil([&] { return b_reads.reads > 50; }));
  EXPECT_TRUE(cluster_->MoveSlot(slot, to));
  const int after_move = b_reads.reads;
  EXPECT_TRUE(test_support::WaitUntil([&] { return b_reads.reads > after_move + 50; }));
  b_reads.Stop();
  EXPECT_EQ(cluster_->MasterOf(slot), to);
  EXPECT_EQ(b_reads.errors, 0);
  EXPECT_EQ(b_reads.misses, 0);
}

// The operator's way: `redis-cli --cluster reshard` moves 2,000 slots from
// one master to another while B reads hashes spread over all of them.
TEST_F(RedisShardsTest, ReadsGoOnThroughAReshard) {
  ASSERT_TRUE(a_ && b_);
  registry_->Add(1, 7, "127.0.0.2");
  constexpr int kHashes = 200;
  auto hash = [](int i) { return "rs-" + std::to_string(i); };
  for (int i = 0; i < kHashes; ++i) {
    ASSERT_TRUE(a_->SetKey(EntryKey(hash(i), 1), now_ + 3600).ok());
  }
  const std::vector<std::string> masters = cluster_->Masters();
  ASSERT_GE(masters.size(), 2u);
  auto id_of = [&](const std::string& node) {
    return cluster_->Call(node, {"CLUSTER", "MYID"}).value_or("");
  };
  std::map<int, std::string> owner_before;
  for (int i = 0; i < kHashes; ++i) {
    const int slot = rediscluster::SlotOf(shared_[0]->KeyOf(hash(i)));
    owner_before[i] = cluster_->MasterOf(slot);
  }

  std::vector<std::string> hashes;
  for (int i = 0; i < kHashes; ++i) hashes.push_back(hash(i));
  BackgroundReads b_reads(*b_, hashes);
  ASSERT_TRUE(test_support::WaitUntil([&] { return b_reads.reads > 200; }));
  const test_support::ToolRun reshard = cluster_->Cli(
      masters[0], {"--cluster", "reshard", masters[0], "--cluster-from", id_of(masters[0]),
                   "--cluster-to", id_of(masters[1]), "--cluster-slots", "2000", "--cluster-yes"});
  EXPECT_EQ(reshard.status, 0) << reshard.out << reshard.err;
  const int after = b_reads.reads;
  EXPECT_TRUE(test_support::WaitUntil([&] { return b_reads.reads > after + 400; }));
  b_reads.Stop();

  int moved = 0;
  for (int i = 0; i < kHashes; ++i) {
    const int slot = rediscluster::SlotOf(shared_[0]->KeyOf(hash(i)));
    if (cluster_->MasterOf(slot) != owner_before[i]) ++moved;
  }
  EXPECT_GT(moved, 0);
  EXPECT_EQ(b_reads.errors, 0);
  EXPECT_EQ(b_reads.misses, 0);
}

// A master dies while A writes: A keeps answering, its writes go to the
// promoted replica once the cluster has failed over, and the test counts
// what the failover lost (writes the dead master acknowledged but had not
// passed on, and writes refused while no master held their slots).
TEST_F(RedisShardsTest, MasterKilledUnderWriteLoad) {
  ASSERT_TRUE(a_ && b_);
  constexpr int kBefore = 3000, kAfter = 1000;
  auto hash = [](int i) { return "fo-" + std::to_string(i); };
  uint64_t queued = 0;
  std::thread killer;
  for (int i = 0; i < kBefore; ++i) {
    ASSERT_TRUE(a_->SetKeyAsync(EntryKey(hash(i), 1), now_ + 3600));
    ++queued;
    if (i == kBefore / 3) {
      killer = std::thread([&] { EXPECT_TRUE(cluster_->Kill(cluster_->Masters().front())); });
    }
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  killer.join();
  Drain(*a_, queued);
  ASSERT_TRUE(cluster_->WaitHealthy(std::chrono::seconds(30)));
  // After the failover, nothing is refused and nothing is lost.
  for (int i = kBefore; i < kBefore + kAfter; ++i) {
    ASSERT_TRUE(a_->SetKeyAsync(EntryKey(hash(i), 1), now_ + 3600));
    ++queued;
  }
  Drain(*a_, queued);
  int lost_before = 0, lost_after = 0;
  for (int i = 0; i < kBefore + kAfter; ++i) {
    auto holders = b_->Holders(hash(i));
    ASSERT_TRUE(holders.ok()) << holders.error().message();
    if (holders->empty()) ++(i < kBefore ? lost_before : lost_after);
  }
  EXPECT_EQ(lost_after, 0);
  RecordProperty("lost_during_failover", lost_before);
  std::printf("failover: %d of %d writes lost around the kill, %d of %d after it\n", lost_before,
              kBefore, lost_after, kAfter);
}

// What a master may never report is not answered from memory: that a hash
// has no holder (its first may be written on another master), and anything
// of a slot that moved or migrates.
TEST(ReadCacheTest, KeepsNothingAMasterMayNotReport) {
  auto cache = std::make_shared<ReadCache>("t", 1 << 20);
  rediscluster::Options options;
  ReadCache::Attach(cache, options);
  // A read the way a node reads: the second miss of a hash is kept.
  auto read = [&](const std::string& hash, std::vector<stores::Holder> holders) {
    const uint64_t generation = cache->Generation(hash);
    cache->Admits(hash);
    ASSERT_TRUE(cache->Admits(hash));
    cache->Fill(hash, holders, generation);
  };
  stores::HolderList got;
  read("nobody", {});
  EXPECT_FALSE(cache->Lookup("nobody", &got));
  // Hashes whose braces make only part of them, or the whole key, pick the
  // slot.
  for (const std::string hash : {"held", "a}b", "}a", "", "a{b", "{a}"}) {
    SCOPED_TRACE("hash '" + hash + "'");
    read(hash, {{1, 100}});
    EXPECT_TRUE(cache->Lookup(hash, &got));
    const uint16_t slot = rediscluster::SlotOf("t:{" + hash + "}");
    options.moved(std::span<const uint16_t>(&slot, 1));
    EXPECT_FALSE(cache->Lookup(hash, &got));
  }
}

TEST_F(RedisShardsTest, UnreachableSeedsAreEachNamed) {
  stores::RedisSettings settings;
  settings.addrs = {"127.0.0.1:1", "127.0.0.1:2"};
  settings.timeout_seconds = 0.5;
  auto shards = RedisShards::Connect(settings);
  ASSERT_FALSE(shards.ok());
  const std::string message = shards.error().message();
  EXPECT_NE(message.find("127.0.0.1:1: "), std::string::npos) << message;
  EXPECT_NE(message.find("127.0.0.1:2: "), std::string::npos) << message;
}

}  // namespace
}  // namespace tarsk::sharedstore
