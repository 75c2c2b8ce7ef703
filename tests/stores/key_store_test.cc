#include "stores/key_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "fasttime/fasttime.h"
#include "kvstore/iterator.h"
#include "kvstore/store.h"
#include "kvstore/table.h"
#include "kvstore/value_encoder.h"
#include "nodestatus/manager.h"
#include "stores/key_store_manager.h"
#include "stores/read_rule.h"
#include "stores/settings.h"
#include "test_support/temp_dir.h"

namespace tarsk::stores {
namespace {

constexpr int64_t kNow = 1700000000;

std::map<std::string, std::string> Everything(kvstore::Store& store) {
  std::map<std::string, std::string> all;
  auto it = store.NewIterator({});
  EXPECT_TRUE(it.ok());
  if (!it.ok()) return all;
  for (bool ok = it->SeekToFirst(); ok; ok = it->Next()) {
    all.emplace(std::string(it->key()), std::string(it->value()));
  }
  EXPECT_TRUE(it->status().ok());
  return all;
}

std::string Expiry(uint64_t at) { return kvstore::IntValueEncoder<uint64_t>::EncodeInt(at); }

// Compactions drop holder records whose expiry has passed by the node's clock,
// leave live ones byte for byte, and never touch a key outside the key
// table's records, whatever its value looks like.
TEST(KeyStoreCompactionTest, DropsExpiredHoldersAndNothingElse) {
  for (bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "filter on" : "filter off");
    fasttime::SetUnixForTesting(kNow);
    test_support::TempDir dir;
    KeyStore shard(dir.path(), "keys0", {.drop_expired_in_compaction = drop});
    ASSERT_TRUE(shard.Open().ok());
    const std::string hash = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(shard.SetKey(EntryKey(hash, 1), kNow + 100).ok());  // live
    ASSERT_TRUE(shard.SetKey(EntryKey(hash, 2), kNow - 1).ok());    // expired
    ASSERT_TRUE(shard.SetKey(EntryKey(hash, 3), kNow).ok());        // expires this second: kept
    kvstore::Store& store = *shard.rawStore();
    const std::string old = Expiry(kNow - 1000);
    // Not holder records: the field area, another table's records, a record
    // whose value is no expiry, a record too short for a node id, a raw key.
    const std::string ns = shard.table()->Namespace();
    for (const std::string& key :
         {ns + "F$x$" + hash, "$keys$other$K$" + EntryKey(hash, 4), ns + "K$1234567"}) {
      ASSERT_TRUE(store.Set(key, old).ok());
    }
    ASSERT_TRUE(store.Set(ns + "K$" + EntryKey(hash, 5), "not8").ok());
    ASSERT_TRUE(store.Set("marker", old).ok());
    const std::map<std::string, std::string> before = Everything(store);
    ASSERT_EQ(before.size(), 8u);

    ASSERT_TRUE(shard.Compact().ok());
    std::map<std::string, std::string> expected = before;
    if (drop) expected.erase(ns + "K$" + EntryKey(hash, 2));
    EXPECT_EQ(Everything(store), expected);

    // A day later the rest of the holders have expired too; a record that was
    // dropped does not come back from an older file.
    fasttime::SetUnixForTesting(kNow + 86400);
    ASSERT_TRUE(shard.Compact().ok());
    if (drop) {
      expected.erase(ns + "K$" + EntryKey(hash, 1));
      expected.erase(ns + "K$" + EntryKey(hash, 3));
    }
    EXPECT_EQ(Everything(store), expected);
    HolderList holders;
    ASSERT_TRUE(shard.ReadHolders(hash, kNow + 86400, &holders).ok());
    // Holder 5 is the record whose value is no expiry: it stays.
    EXPECT_EQ(holders.size(), drop ? 1u : 4u);
    ASSERT_TRUE(shard.Close().ok());
  }
  fasttime::Refresh();
}

// A compaction tells the holder cache of a drop before its output is visible
// to reads. When the clock steps back in that gap, readers still find the
// dropped holder in the engine, live again by their clock, and may cache it;
// once the output is in place no read may answer with it.
TEST(KeyStoreCompactionTest, AClockSteppingBackBeforeADropIsVisibleLeavesNoStaleAnswer) {
  test_support::TempDir dir;
  nodestatus::Manager registry({.cache_file = dir / "node-status.cache"});
  registry.Add(2, 7, "192.0.2.2");
  KeyStore shard(dir.path(), "keys0", {.holder_cache_bytes = 1 << 20});
  auto answer = [&](uint64_t now) {
    HolderList holders;
    EXPECT_TRUE(shard.ReadHolders("h", now, &holders).ok());
    return ReadRule(1, 7, &registry, now).Answer(holders, {}).first;
  };
  bool stepped = false;
  shard.SetTestHooks({.after_compaction_drop = [&] {
    if (stepped) return;
    stepped = true;
    fasttime::SetUnixForTesting(kNow);
    // Three reads: the second is cached, the third answered from the cache.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answer(kNow), 2u) << "read " << i << " before the output";
  }});
  ASSERT_TRUE(shard.Open().ok());
  ASSERT_TRUE(shard.SetKey(EntryKey("h", 2), kNow + 10).ok());
  fasttime::SetUnixForTesting(kNow + 11);
  ASSERT_TRUE(shard.Compact().ok());
  ASSERT_TRUE(stepped);
  for (uint64_t now : {kNow, kNow + 11, kNow}) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answer(now), 0u) << "read " << i << " at " << now;
  }
  ASSERT_TRUE(shard.Close().ok());
  fasttime::Refresh();
}

// A read scans the hash's records up to the hash followed by a 0xFF byte: a
// holder whose node id begins with that byte lies past the bound and is not
// found, on disk (the shared store keys holders by id and finds it).
TEST(KeyStoreReadTest, TheScanEndsBelowNodeIdsBeginningWithFF) {
  test_support::TempDir dir;
  KeyStore shard(dir.path(), "keys0");
  ASSERT_TRUE(shard.Open().ok());
  for (uint64_t node : {uint64_t{1}, uint64_t{0xFEFFFFFFFFFFFFFF}, uint64_t{0xFF00000000000001}}) {
    ASSERT_TRUE(shard.SetKey(EntryKey("h", node), kNow + 100).ok());
  }
  HolderList holders;
  ASSERT_TRUE(shard.ReadHolders("h", kNow, &holders).ok());
  ASSERT_EQ(holders.size(), 2u);
  EXPECT_EQ(holders[0].nodeId, 1u);
  EXPECT_EQ(holders[1].nodeId, 0xFEFFFFFFFFFFFFFFu);
  ASSERT_TRUE(shard.Close().ok());
}

TEST(StoreSettingsTest, WritesDefaultsAndRejectsBadValues) {
  test_support::TempDir dir;
  auto first = LoadSettings(dir.path());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->shards.drop_expired_in_compaction);
  EXPECT_EQ(first->shards.periodic_compaction_seconds, 3600u);
  auto again = LoadSettings(dir.path());  // reads back the file it wrote
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->shards.periodic_compaction_seconds, 3600u);
  EXPECT_EQ(again->shards.holder_cache_bytes, (64u << 20) / kShards);

  struct Case {
    std::string text;
    bool drop;
    uint64_t period;
    std::string error;  // empty: loads
    size_t cache_bytes = (64u << 20) / kShards;
    size_t queue_bytes = size_t{1} << 30;
    absl::Duration drain = absl::Seconds(10);
  };
  const std::string file = dir.Sub("store.yaml");
  for (const Case& c : std::vector<Case>{
           {"local.dropExpiredInCompaction: false\nlocal.periodicCompactionSeconds: 60\n", false,
            60, ""},
           {"backend: local\n", true, 3600, ""},
           {"local.dropExpiredInCompaction: maybe\n", true, 0,
            file + ": invalid 'local.dropExpiredInCompaction': expected true or false"},
           {"local.periodicCompactionSeconds: -5\n", true, 0,
            file + ": invalid 'local.periodicCompactionSeconds': expected a whole number of seconds"},
           {"- a list\n", true, 0, file + ": the document is not a mapping"},
           {"local.holderCacheMiB: 0\n", true, 3600, "", 0},
           {"local.holderCacheMiB: 200\n", true, 3600, "", (200u << 20) / kShards},
           {"local.holderCacheMiB: 1.5\n", true, 0,
            file + ": invalid 'local.holderCacheMiB': expected a whole number of MiB, at most 1048576"},
           {"queue.maxMiB: 64\nqueue.drainSeconds: 0\n", true, 3600, "", (64u << 20) / kShards,
            size_t{64} << 20, absl::ZeroDuration()},
           {"queue.maxMiB: 0\n", true, 0,
            file + ": invalid 'queue.maxMiB': expected a whole number of MiB, 1 to 1048576"},
           {"queue.drainSeconds: -1\n", true, 0,
            file + ": invalid 'queue.drainSeconds': expected a whole number of seconds, at most 30"},
           {"queue.drainSeconds: 31\n", true, 0,
            file + ": invalid 'queue.drainSeconds': expected a whole number of seconds, at most 30"},
       }) {
    SCOPED_TRACE(c.text);
    std::ofstream(file, std::ios::trunc) << c.text;
    auto got = LoadSettings(dir.path());
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->shards.drop_expired_in_compaction, c.drop);
    EXPECT_EQ(got->shards.periodic_compaction_seconds, c.period);
    EXPECT_EQ(got->shards.holder_cache_bytes, c.cache_bytes);
    EXPECT_EQ(got->queue.max_bytes, c.queue_bytes);
    EXPECT_EQ(got->queue.drain_bound, c.drain);
  }
}

TEST(StoreSettingsTest, HowTheEngineKeepsItsBlocks) {
  test_support::TempDir dir;
  const std::string file = dir.Sub("store.yaml");
  struct Case {
    std::string text;
    std::string error;  // empty: loads
    std::optional<uint64_t> cache;
    kvstore::Compression compression = kvstore::Compression::kSnappy;
    bool mmap = false;
  } cases[] = {
      {"local.blockCacheMiB: 0\n", "", uint64_t{0}},
      {"local.blockCacheMiB: 256\n", "", uint64_t{256} << 20},
      {"local.blockCacheMiB: auto\n", "", std::nullopt},
      {"local.compression: none\nlocal.mmapReads: true\n", "", StoreSettings{}.shards.block_cache_bytes,
       kvstore::Compression::kNone, true},
      {"local.compression: zstd\n", "", StoreSettings{}.shards.block_cache_bytes,
       kvstore::Compression::kZstd},
      {"local.compression: lz4\n", "", StoreSettings{}.shards.block_cache_bytes,
       kvstore::Compression::kLZ4},
      {"local.blockCacheMiB: lots\n",
       file + ": invalid 'local.blockCacheMiB': expected \"auto\" or a whole number of MiB (0: "
              "none), at most 1048576"},
      {"local.compression: gzip\n",
       file + ": invalid 'local.compression': expected one of none, snappy, lz4, zstd"},
      {"local.mmapReads: sometimes\n", file + ": invalid 'local.mmapReads': expected true or false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(file, std::ios::trunc) << c.text;
    auto got = LoadSettings(dir.path());
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->shards.block_cache_bytes, c.cache);
    EXPECT_EQ(got->shards.compression, c.compression);
    EXPECT_EQ(got->shards.mmap_reads, c.mmap);
  }
}

// However a store's files were written, it opens and answers the same under
// other storage settings, and what it writes then answers too; compaction
// rewrites the old files under the new settings.
TEST(KeyStoreReadTest, AStoreAnswersTheSameWhateverItsFilesWereWrittenWith) {
  test_support::TempDir dir;
  struct Step {
    const char* name;
    std::optional<uint64_t> cache;
    kvstore::Compression compression;
    bool mmap;
  } steps[] = {
      {"snappy, a block cache", uint64_t{8} << 20, kvstore::Compression::kSnappy, false},
      {"none, no cache", uint64_t{0}, kvstore::Compression::kNone, false},
      {"zstd, memory-mapped", uint64_t{0}, kvstore::Compression::kZstd, true},
      {"lz4, the process budget", std::nullopt, kvstore::Compression::kLZ4, false},
      {"snappy again", uint64_t{4} << 20, kvstore::Compression::kSnappy, false},
  };
  std::map<std::string, std::vector<uint64_t>> written;  // hash -> node ids
  int round = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    KeyStoreOptions options{.block_cache_bytes = step.cache,
                            .compression = step.compression,
                            .mmap_reads = step.mmap};
    if (step.cache.has_value()) {
      options.memory = kvstore::EngineMemory::New(*step.cache, uint64_t{16} << 20);
    }
    KeyStore store(dir.path(), "keys0", options);
    ASSERT_TRUE(store.Open().ok());
    for (const auto& [hash, ids] : written) {
      HolderList holders;
      ASSERT_TRUE(store.ReadHolders(hash, kNow, &holders).ok());
      ASSERT_EQ(holders.size(), ids.size()) << hash;
      for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(holders[i].nodeId, ids[i]) << hash;
    }
    for (int h = 0; h < 2000; ++h) {
      const std::string hash = "r" + std::to_string(round) + "-" + std::to_string(h);
      for (uint64_t id : {uint64_t{1}, uint64_t{2}}) {
        ASSERT_TRUE(store.SetKey(EntryKey(hash, id), 4102444800).ok());  // kept by compactions
        written[hash].push_back(id);
      }
    }
    if (round % 2 == 1) ASSERT_TRUE(store.Compact().ok());
    ASSERT_TRUE(store.Close().ok());
    ++round;
  }
}

// The backend and its redis.* keys: a mistake there must stop the node rather
// than leave it on its own disk, so those errors carry BackendSettingsError.
TEST(StoreSettingsTest, BackendChoiceAndRedisKeys) {
  test_support::TempDir dir;
  auto defaults = LoadSettings(dir.path());
  ASSERT_TRUE(defaults.ok()) << defaults.error().message();
  EXPECT_EQ(defaults->backend, "local");
  EXPECT_EQ(defaults->redis.prefix, "tarsk");
  EXPECT_TRUE(defaults->redis.addrs.empty());
  EXPECT_EQ(defaults->redis.user, "");
  EXPECT_EQ(defaults->redis.holder_cache_mib, kDefaultHolderCacheMiB);

  const std::string file = dir.Sub("store.yaml");
  struct Case {
    std::string text;
    std::string error;  // empty: loads
    bool backend_error = true;
  };
  for (const Case& c : std::vector<Case>{
           {"backend: redis-cluster\nredis.addrs: [\"127.0.0.1:7000\", \"h:1\"]\nredis.prefix: idx\n"
            "redis.timeout: 0.5\nredis.user: index-node\nredis.passwordFile: /etc/pw\n"
            "redis.holderCacheMiB: 0\n",
            ""},
           {"redis.user: \"two words\"\n",
            file + ": invalid 'redis.user': expected a user name without blanks"},
           {"redis.holderCacheMiB: -1\n",
            file + ": invalid 'redis.holderCacheMiB': expected a whole number of MiB, at most 1048576"},
           {"backend: redis\n", file + ": invalid 'backend': expected \"local\" or \"redis-cluster\""},
           {"backend: redis-cluster\n",
            file + ": 'redis.addrs' names no node for backend \"redis-cluster\""},
           {"redis.addrs: 127.0.0.1:7000\n",
            file + ": invalid 'redis.addrs': expected a list of \"host:port\""},
           {"redis.addrs: [\"127.0.0.1\"]\n",
            file + ": invalid 'redis.addrs' entry '127.0.0.1': expected \"host:port\""},
           {"redis.addrs: [\"h:70000\"]\n",
            file + ": invalid 'redis.addrs' entry 'h:70000': expected \"host:port\""},
           {"redis.prefix: \"a{b}\"\n",
            file + ": invalid 'redis.prefix': expected a non-empty text without '{' or '}'"},
           {"redis.timeout: 0\n",
            file + ": invalid 'redis.timeout': expected seconds, more than 0 and at most 3600"},
           {"local.periodicCompactionSeconds: x\n",
            file + ": invalid 'local.periodicCompactionSeconds': expected a whole number of seconds",
            false},
       }) {
    SCOPED_TRACE(c.text);
    std::ofstream(file, std::ios::trunc) << c.text;
    auto got = LoadSettings(dir.path());
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().Is(BackendSettingsError()), c.backend_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->backend, "redis-cluster");
    EXPECT_EQ(got->redis.addrs, (std::vector<std::string>{"127.0.0.1:7000", "h:1"}));
    EXPECT_EQ(got->redis.prefix, "idx");
    EXPECT_DOUBLE_EQ(got->redis.timeout_seconds, 0.5);
    EXPECT_EQ(got->redis.password_file, "/etc/pw");
    EXPECT_EQ(got->redis.user, "index-node");
    EXPECT_EQ(got->redis.holder_cache_mib, 0u);
  }

  std::ofstream(dir.Sub("pw"), std::ios::trunc) << "s3cret\n";
  EXPECT_EQ(*ReadPasswordFile(dir.Sub("pw")), "s3cret");
  auto missing = ReadPasswordFile(dir.Sub("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "cannot read the password file " + dir.Sub("none"));
}

}  // namespace
}  // namespace tarsk::stores
