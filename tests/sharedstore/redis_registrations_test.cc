/*
 * Tests how node registrations kept as JSON in a Redis hash are read back. The first test gives
 * ParseRegistration single records and checks that it returns either a Registration or a
 * BadRegistration naming the field at fault. The second starts a real cluster, publishes two good
 * records, plants a bad one beside them with a raw HSET, and follows what Load returns and what
 * reaches the console as that record is broken, mended and broken again.
 */
#include "sharedstore/redis_registrations.h"

#include <gtest/gtest.h>

#include <map>

#include "rediscluster/client.h"
#include "test_support/console.h"
#include "test_support/redis_cluster.h"
#include "test_support/temp_dir.h"

namespace tarsk::sharedstore {
namespace {

TEST(ParseRegistrationTest, ReadsGoodRecordsAndNamesTheFieldOfBadOnes) {
  struct Case {
    std::string id, value;
    // The member at fault, or "id" for a bad hash field name and "value" when the text is not a
    // JSON object. In the updatedAt row, 18446744073709551615 is 2^64-1, which does not fit a
    // signed 64-bit time.
    std::string bad;  // empty: readable
  } cases[] = {
      {"3", R"({"nodeGroupId":7,"ip":"192.0.2.3","updatedAt":1700000000})", ""},
      {"3", R"({"ip":"192.0.2.3"})", ""},  // missing members read as zero
      {"3", R"({"nodeGroupId":"7","ip":"192.0.2.3","updatedAt":1})", "nodeGroupId"},
      {"3", R"({"nodeGroupId":null,"ip":"192.0.2.3","updatedAt":1})", "nodeGroupId"},
      {"3", R"({"nodeGroupId":[7],"ip":"192.0.2.3","updatedAt":1})", "nodeGroupId"},
      {"3", R"({"nodeGroupId":-1,"ip":"192.0.2.3","updatedAt":1})", "nodeGroupId"},
      {"3", R"({"nodeGroupId":7.5,"ip":"192.0.2.3","updatedAt":1})", "nodeGroupId"},
      {"3", R"({"nodeGroupId":7,"ip":3,"updatedAt":1})", "ip"},
      {"3", R"({"nodeGroupId":7,"ip":"192.0.2.3","updatedAt":"1"})", "updatedAt"},
      {"3", R"({"nodeGroupId":7,"ip":"192.0.2.3","updatedAt":18446744073709551615})",
       "updatedAt"},
      {"3", "[1,2]", "value"},
      {"3", "not json", "value"},
      {"x", R"({"nodeGroupId":7})", "id"},
      {"-3", R"({"nodeGroupId":7})", "id"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseRegistration(c.id, c.value);
    if (c.bad.empty()) {
      ASSERT_TRUE(std::holds_alternative<nodestatus::Registration>(parsed)) << c.value;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<BadRegistration>(parsed)) << c.value;
    EXPECT_EQ(std::get<BadRegistration>(parsed).field, c.bad) << c.value;
  }
  // The id comes from the separate first argument, since the JSON does not carry it: "3" becomes
  // 3.
  const auto good = std::get<nodestatus::Registration>(ParseRegistration(
      "3", R"({"nodeGroupId":7,"ip":"192.0.2.3","updatedAt":1700000000})"));
  EXPECT_EQ(good.Id, 3u);
  EXPECT_EQ(good.NodeGroupId, 7u);
  EXPECT_EQ(good.IP, "192.0.2.3");
  EXPECT_EQ(good.UpdatedAt, 1700000000);
}

// One record that cannot be read, as an operator or another version may
// leave it: every index node sharing the store skips it, says so once, and
// keeps taking in the others.
TEST(RedisRegistrationsTest, ABadRecordIsSkippedAndToldOnce) {
  std::string error;
  auto cluster = test_support::RedisCluster::Start({.replicas_per_master = 0}, &error);
  ASSERT_NE(cluster, nullptr) << error;
  auto client = rediscluster::Client::Connect({.seeds = {cluster->Masters().front()}});
  ASSERT_TRUE(client.ok()) << client.error().message();
  // The prefix "t" puts the records in the hash "t:nodes", which the raw commands below address by
  // name.
  auto shared = NewRedisRegistrations(**client, nullptr, "t");
  ASSERT_TRUE(shared->Publish({{1, 7, "192.0.2.1", 1700000000}, {2, 7, "192.0.2.2", 1700000000}})
                  .ok());
  // The raw HSET has to go to the master that owns the key's slot; another master would answer
  // with a redirect instead of storing it.
  const std::string master = cluster->MasterOf(rediscluster::SlotOf("t:nodes"));
  ASSERT_TRUE(cluster->Call(master, {"HSET", "t:nodes", "3",
                                     R"({"ip":"192.0.2.3","nodeGroupId":"7","updatedAt":1})"}));

  test_support::TempDir dir;
  // Capture starts before the first Load, so the single report of the bad record cannot be missed.
  test_support::ConsoleCapture console(dir);
  for (int pass = 0; pass < 3; ++pass) {
    auto loaded = shared->Load(0);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    std::map<uint64_t, std::string> ips;
    // Keyed by id, so the comparison does not depend on the order in which Load returns the
    // records.
    for (const nodestatus::Registration& r : *loaded) ips[r.Id] = r.IP;
    EXPECT_EQ(ips, (std::map<uint64_t, std::string>{{1, "192.0.2.1"}, {2, "192.0.2.2"}}));
  }
  const std::string told = console.Text();
  const std::string line = "skip shared registration of node '3' in 't:nodes': invalid 'nodeGroupId'";
  ASSERT_NE(told.find(line), std::string::npos) << told;
  // The first and last match being at the same place means the line occurs exactly once.
  EXPECT_EQ(told.find(line), told.rfind(line)) << told;  // once, not once per pass

  // Mended, it is read again; broken again, it is told again.
  ASSERT_TRUE(cluster->Call(master, {"HSET", "t:nodes", "3",
                                     R"({"ip":"192.0.2.3","nodeGroupId":7,"updatedAt":1})"}));
  auto mended = shared->Load(0);
  ASSERT_TRUE(mended.ok());
  EXPECT_EQ(mended->size(), 3u);
  // A null nodeGroupId is a different fault in the same field, so the report repeats the earlier
  // line word for word.
  ASSERT_TRUE(cluster->Call(master, {"HSET", "t:nodes", "3", R"({"nodeGroupId":null})"}));
  ASSERT_TRUE(shared->Load(0).ok());
  const std::string again = console.Text();
  // This text still holds the first report, so differing positions show that a second one was
  // added after the good read.
  EXPECT_NE(again.find(line), again.rfind(line)) << again;
}

}  // namespace
}  // namespace tarsk::sharedstore
