// One table of the index's read rules, run over every store the key store
// manager can sit on: the node's own disk, with and without the holder cache,
// and a Redis Cluster (on loopback) with its read cache. What only one store
// does (slot moves, failover, compaction, the sweep) is tested with that
// store.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <tuple>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/synchronization/notification.h"
#include "base/rands.h"
#include "fasttime/fasttime.h"
#include "nodestatus/manager.h"
#include "rediscluster/client.h"
#include "sharedstore/redis_shards.h"
#include "stores/key_store_manager.h"
#include "test_support/redis_cluster.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace tarsk::stores {
namespace {

// Registered nodes: 1, 2, 3 and 10 healthy in group 7, 4 in group 8, 6 in
// group 7 but failing its health check; 99 is not registered.
constexpr uint64_t kGroup = 7;
constexpr const char* kUnhealthyIP = "127.0.0.6";

class ShardConformanceTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override {
    // Redis drops a set by its own clock, so the node's clock is the real one,
    // held still for the test.
    now_ = static_cast<uint64_t>(std::time(nullptr));
    fasttime::SetUnixForTesting(static_cast<int64_t>(now_));
    registry_ = std::make_unique<nodestatus::Manager>(nodestatus::ManagerOptions{
        .cache_file = dir_.Sub("node-status.cache"),
        .dialer = [](const std::string& address, absl::Duration) {
          return address.rfind(std::string(kUnhealthyIP) + ":", 0) != 0;
        }});
    KeyStoreManagerOptions options{
        .dir = dir_.path() + "/data/", .registry = registry_.get(), .start_purge = false};
    if (GetParam() == "disk_cached") options.shard_options.holder_cache_bytes = 1 << 20;
    if (GetParam() == "redis") {
      // Started by the first test that needs it, on the thread that runs them
      // all, and shared by the rest.
      if (cluster_ == nullptr) {
        std::string error;
        cluster_ = test_support::RedisCluster::Start({}, &error).release();
        ASSERT_NE(cluster_, nullptr) << error;
      }
      RedisSettings settings;
      settings.addrs = {cluster_->Masters().front()};
      settings.prefix =
          std::string("conf-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
      auto shards = sharedstore::RedisShards::Connect(settings);
      ASSERT_TRUE(shards.ok()) << shards.error().message();
      ASSERT_NE((*shards)->cache(), nullptr);
      redis_ = *shards;
      options.shard_factory = redis_->Factory();
    }
    manager_ = std::make_unique<KeyStoreManager>(std::move(options));
    base::Error err = manager_->Open();
    ASSERT_TRUE(err.ok()) << err.message();
  }

  void TearDown() override {
    base::rands::SetSourceForTesting(nullptr);
    manager_.reset();
    fasttime::Refresh();
  }

  void Register() {
    for (uint64_t n : {1, 2, 3, 10}) registry_->Add(n, kGroup, "127.0.0." + std::to_string(20 + n));
    registry_->Add(4, 8, "127.0.0.4");
    registry_->Add(6, kGroup, kUnhealthyIP);
    registry_->RunTest();
    ASSERT_FALSE(registry_->Check(6, kGroup));
  }

  // Writes (expiry relative to now) and deletes (no expiry), through the
  // queue as the service does, in this order; returns once all are applied.
  struct Op {
    std::string hash;
    uint64_t node;
    std::optional<int64_t> expires_in;  // none: delete
  };
  void Apply(const std::vector<Op>& ops) {
    for (const Op& op : ops) {
      const std::string key = EntryKey(op.hash, op.node);
      ASSERT_TRUE(op.expires_in.has_value()
                      ? manager_->SetKeyAsync(key, now_ + static_cast<uint64_t>(*op.expires_in))
                      : manager_->DeleteKeyAsync(key));
    }
    const uint64_t target = ops.size();
    ASSERT_TRUE(test_support::WaitUntil([&] { return manager_->AppliedOps() >= target; }));
  }

  // One read through each path (the service uses the asynchronous one):
  // their answers, and their errors.
  struct Answer {
    uint64_t sync_id = 0, async_id = 0;
    base::Error sync_err, async_err;
  };
  Answer ReadBoth(const std::string& hash, uint64_t asker, uint64_t group) {
    Answer answer;
    std::tie(answer.sync_id, answer.sync_err) = manager_->GetKey(hash, asker, group);
    // Shared with the callback, which may come after a failed wait.
    struct Async {
      absl::Notification answered;
      uint64_t id = 0;
      base::Error err;
    };
    auto async = std::make_shared<Async>();
    manager_->GetKeyAsync(hash, asker, group, [async](uint64_t id, base::Error err) {
      async->id = id;
      async->err = std::move(err);
      async->answered.Notify();
    });
    EXPECT_TRUE(async->answered.WaitForNotificationWithTimeout(absl::Seconds(10))) << hash;
    if (async->answered.HasBeenNotified()) {
      answer.async_id = async->id;
      answer.async_err = async->err;
    }
    return answer;
  }

  // Every answer the reads give, over enough reads to see each of `want`
  // (at least three, so that a cached answer comes from the cache).
  std::set<uint64_t> Answers(const std::string& hash, uint64_t asker, uint64_t group,
                             const std::set<uint64_t>& want) {
    std::set<uint64_t> seen;
    for (int i = 0; i < 200 && (i < 3 || seen != want); ++i) {
      const Answer a = ReadBoth(hash, asker, group);
      EXPECT_TRUE(a.sync_err.ok()) << a.sync_err.message();
      EXPECT_TRUE(a.async_err.ok()) << a.async_err.message();
      seen.insert(a.sync_id);
      seen.insert(a.async_id);
    }
    return seen;
  }

  static test_support::RedisCluster* cluster_;
  test_support::TempDir dir_;
  uint64_t now_ = 0;
  std::unique_ptr<nodestatus::Manager> registry_;
  std::shared_ptr<sharedstore::RedisShards> redis_;
  std::unique_ptr<KeyStoreManager> manager_;
};

test_support::RedisCluster* ShardConformanceTest::cluster_ = nullptr;

TEST_P(ShardConformanceTest, ReadRules) {
  ASSERT_EQ(ShardOf("ab"), ShardOf("abca"));
  Register();
  Apply({
      {"self", 1, 100},
      {"other-group", 4, 100},
      {"expires-now", 2, 0},  // an expiry equal to now is over
      {"unregistered", 99, 100},
      {"unhealthy", 6, 100},
      {"all-expired", 1, 0},
      {"all-expired", 2, 0},
      {"all-expired", 3, -5},
      {"last-write-wins", 2, 100},
      {"last-write-wins", 2, -1},
      {"renewed", 3, 0},
      {"renewed", 3, 100},
      {"deleted", 2, 100},
      {"deleted", 2, std::nullopt},
      {"ab", 2, 100},
      {"abca", 3, 100},  // a longer hash, another object, in the same shard as "ab"
      {"mixed", 1, 100},
      {"mixed", 2, 0},
      {"mixed", 3, 100},
      {"mixed", 4, 100},
      {"mixed", 6, 100},
      {"mixed", 99, 100},
      {"three", 1, 100},
      {"three", 2, 100},
      {"three", 3, 100},
  });
  struct Case {
    const char* hash;
    uint64_t asker, group;
    std::set<uint64_t> want;  // every answer the reads give; {0}: none
  } cases[] = {
      {"self", 1, kGroup, {0}},
      {"other-group", 1, kGroup, {0}},
      {"other-group", 1, 8, {4}},
      {"expires-now", 1, kGroup, {0}},
      {"unregistered", 1, kGroup, {0}},
      {"unhealthy", 1, kGroup, {0}},
      {"all-expired", 9, kGroup, {0}},
      {"last-write-wins", 1, kGroup, {0}},
      {"renewed", 1, kGroup, {3}},
      {"deleted", 1, kGroup, {0}},
      {"missing", 1, kGroup, {0}},
      {"ab", 1, kGroup, {2}},
      {"abca", 1, kGroup, {3}},
      {"mixed", 1, kGroup, {3}},
      {"three", 9, kGroup, {1, 2, 3}},  // a random pick reaching each
      {"three", 2, kGroup, {1, 3}},     // never the asker
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Answers(c.hash, c.asker, c.group, c.want), c.want)
        << c.hash << " asked by " << c.asker << " of group " << c.group;
  }
}

// The random draw picks an index among the candidates in ascending node id
// order, whatever order the store keeps them in (Redis keeps them by expiry,
// and would list "10" before "2").
TEST_P(ShardConformanceTest, TheRandomDrawIndexesCandidatesByNodeId) {
  Register();
  Apply({{"order", 10, 100}, {"order", 3, 300}, {"order", 2, 200}, {"order", 1, 50}});
  const uint64_t by_index[] = {2, 3, 10};  // asked by node 1
  for (uint64_t k = 0; k < std::size(by_index); ++k) {
    base::rands::SetSourceForTesting([k] { return k; });
    for (int i = 0; i < 3; ++i) {
      const Answer a = ReadBoth("order", 1, kGroup);
      EXPECT_EQ(a.sync_id, by_index[k]) << k;
      EXPECT_EQ(a.async_id, by_index[k]) << k;
    }
  }
}

// A read that fails finds no candidate: it answers 0 with the store's error,
// on both paths.
TEST_P(ShardConformanceTest, AFailedReadAnswersNoneWithTheError) {
  Register();
  Apply({{"broken", 2, 100}});
  if (redis_ != nullptr) {
    // A key of another type: the read command fails on the master.
    const std::string key = redis_->KeyOf("broken");
    ASSERT_TRUE(cluster_->Call(cluster_->MasterOf(rediscluster::SlotOf(key)), {"SET", key, "x"}));
  } else {
    ASSERT_TRUE(manager_->Close().ok());
  }
  const Answer a = ReadBoth("broken", 1, kGroup);
  EXPECT_EQ(a.sync_id, 0u);
  EXPECT_FALSE(a.sync_err.ok());
  EXPECT_EQ(a.async_id, 0u);
  EXPECT_FALSE(a.async_err.ok());
}

INSTANTIATE_TEST_SUITE_P(Stores, ShardConformanceTest,
                         ::testing::Values("disk", "disk_cached", "redis"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarsk::stores
