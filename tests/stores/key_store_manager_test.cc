#include "stores/key_store_manager.h"

#include <gtest/gtest.h>

#include <set>

#include "base/rands.h"
#include "fasttime/fasttime.h"
#include "kvstore/store.h"
#include "kvstore/table.h"
#include "nodestatus/manager.h"
#include "stores/key_store.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace tarsk::stores {
namespace {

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

  KeyStoreManager& Open(KeyStoreManagerOptions options = {}) {
    options.dir = dir_.path() + "/data/";
    options.registry = registry_.get();
    options.start_purge = false;
    manager_ = std::make_unique<KeyStoreManager>(std::move(options));
    base::Error err = manager_->Open();
    EXPECT_TRUE(err.ok()) << err.message();
    return *manager_;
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
  m.Close();
  auto store = kvstore::OpenStoreDir(dir_.path() + "/data/", "keys11");
  ASSERT_TRUE(store.ok()) << store.error().message();
  const std::string stored_key("$keys$keys$K$abc\0\0\0\0\0\0\0\x05", 24);
  {
    auto value = (*store)->Get(stored_key);  // pins the engine until it goes
    ASSERT_TRUE(value.ok()) << value.error().message();
    EXPECT_EQ(value->value(), std::string("\0\0\0\0\x65\x53\xF1\x00", 8));
  }
  (*store)->Close();
}

TEST_F(KeyStoreManagerTest, ReadRules) {
  KeyStoreManager& m = Open();
  registry_->Add(1, 7, "127.0.0.2");
  registry_->Add(2, 7, "127.0.0.3");
  registry_->Add(3, 7, "127.0.0.4");
  registry_->Add(4, 8, "127.0.0.5");   // another group
  registry_->Add(6, 7, "127.0.0.6");

  Write("self", 1, kNow + 100);
  Write("other-group", 4, kNow + 100);
  Write("expired", 2, kNow);            // expiry equal to now: not returned
  Write("unregistered", 99, kNow + 100);
  Write("unhealthy", 6, kNow + 100);
  for (uint64_t n : {1, 2, 3}) Write("three", n, kNow + 100);
  Write("last-write-wins", 2, kNow + 100);
  Write("last-write-wins", 2, kNow - 1);
  Write("ab", 2, kNow + 100);
  Write("abc", 3, kNow + 100);          // a longer hash is not a holder of "ab"
  Drain();

  // Node 6 fails its health check.
  refused_ip_ = "127.0.0.6";
  registry_->RunTest();
  EXPECT_EQ(Read("unhealthy", 1, 7), 0u);

  EXPECT_EQ(Read("self", 1, 7), 0u);
  EXPECT_EQ(Read("other-group", 1, 7), 0u);
  EXPECT_EQ(Read("other-group", 1, 8), 4u);
  EXPECT_EQ(Read("expired", 1, 7), 0u);
  EXPECT_EQ(Read("unregistered", 1, 7), 0u);
  EXPECT_EQ(Read("last-write-wins", 1, 7), 0u);
  EXPECT_EQ(Read("ab", 1, 7), 2u);
  EXPECT_EQ(Read("missing", 1, 7), 0u);

  std::set<uint64_t> seen;
  for (int i = 0; i < 200 && seen.size() < 3; ++i) seen.insert(Read("three", 9, 7));
  EXPECT_EQ(seen, (std::set<uint64_t>{1, 2, 3}));
  seen.clear();
  for (int i = 0; i < 200 && seen.size() < 2; ++i) seen.insert(Read("three", 2, 7));
  EXPECT_EQ(seen, (std::set<uint64_t>{1, 3}));  // the asker itself never

  // The random pick goes through the injectable source.
  base::rands::SetSourceForTesting([] { return uint64_t{1}; });
  EXPECT_EQ(Read("three", 9, 7), 2u);
  base::rands::SetSourceForTesting(nullptr);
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

}  // namespace
}  // namespace tarsk::stores
