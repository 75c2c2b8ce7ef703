// What an operator sees of a node on the shared store: the Redis client's
// families on /metrics, and every one of them that the shipped dashboard
// and alerting rules name. (The node test checks the other names against
// a node on its own disk, which has no Redis client.)
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "absl/synchronization/notification.h"
#include "fasttime/fasttime.h"
#include "metrics/metrics.h"
#include "nodes/server.h"
#include "nodestatus/manager.h"
#include "sharedstore/redis_shards.h"
#include "stores/key_store_manager.h"
#include "test_support/http_get.h"
#include "test_support/redis_cluster.h"
#include "test_support/temp_dir.h"

namespace tarsk {
namespace {

std::string ReadSource(const std::string& path) {
  std::ifstream in(std::string(TARSK_SOURCE_DIR) + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One sample of a scrape, 0 when missing.
double Sample(const std::string& scrape, const std::string& series) {
  std::string value;
  if (!RE2::PartialMatch(scrape, "(?m)^" + RE2::QuoteMeta(series) + " (\\S+)$", &value)) return 0;
  return std::stod(value);
}

TEST(SharedStoreMetricsTest, ANodeOnTheSharedStoreShowsTheRedisClientsFamilies) {
  std::string error;
  auto cluster = test_support::RedisCluster::Start({.masters = 3, .replicas_per_master = 0},
                                                   &error);
  ASSERT_NE(cluster, nullptr) << error;
  test_support::TempDir dir;
  fasttime::Refresh();
  metrics::Registry registry;
  stores::RedisSettings settings;
  settings.addrs = {cluster->Masters().front()};
  settings.prefix = "metrics";
  auto shards = sharedstore::RedisShards::Connect(settings, &registry);
  ASSERT_TRUE(shards.ok()) << shards.error().message();
  nodestatus::Manager edges({.cache_file = dir.Sub("node-status.cache")});
  nodes::Server server({.data_dir = dir.path() + "/data/",
                        .port = 0,
                        .host = "127.0.0.1",
                        .registry = &edges,
                        .metrics = &registry,
                        .shard_factory = (*shards)->Factory()});
  ASSERT_TRUE(server.Start().ok());
  auto endpoint = metrics::Endpoint::Listen("127.0.0.1:0", registry);
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().message();

  // A write through the pooled, retrying path; reads through the shared
  // connection, the second one tracked for the cache.
  const uint64_t later = static_cast<uint64_t>(fasttime::UnixNow()) + 3600;
  ASSERT_TRUE(server.store()->SetKey(stores::EntryKey("scraped", 1), later).ok());
  for (int i = 0; i < 2; ++i) {
    absl::Notification read;
    server.store()->GetKeyAsync("scraped", 2, 0, [&](uint64_t, base::Error) { read.Notify(); });
    ASSERT_TRUE(read.WaitForNotificationWithTimeout(absl::Seconds(10)));
  }

  const int port = std::stoi((*endpoint)->address().substr((*endpoint)->address().rfind(':') + 1));
  const std::string scrape = test_support::HttpGet(port, "/metrics");
  ASSERT_NE(scrape.find("200 OK"), std::string::npos) << scrape;
  EXPECT_EQ(Sample(scrape, R"(tarsk_index_redis_commands_total{kind="run",outcome="ok"})"), 1);
  EXPECT_EQ(Sample(scrape, R"(tarsk_index_redis_commands_total{kind="send",outcome="ok"})"), 2);
  EXPECT_EQ(Sample(scrape, R"(tarsk_index_redis_command_duration_seconds_count{kind="send"})"), 2);
  EXPECT_EQ(Sample(scrape, "tarsk_index_redis_shared_connections"), 1);
  EXPECT_EQ(Sample(scrape, R"(tarsk_index_redis_connections_opened_total{kind="tracking"})"), 1);
  EXPECT_GE(Sample(scrape, R"(tarsk_index_redis_pooled_connections{state="idle"})"), 1);

  for (const char* shipped : {"/deploy/grafana/tarsk-index.json", "/deploy/prometheus/alerts.yml"}) {
    const std::string text = ReadSource(shipped);
    ASSERT_FALSE(text.empty()) << shipped;
    re2::StringPiece input(text);
    std::string name;
    int names = 0;
    while (RE2::FindAndConsume(&input, R"((tarsk_index_redis_[a-z_]+))", &name)) {
      ++names;
      EXPECT_TRUE(scrape.find("\n" + name + "{") != std::string::npos ||
                  scrape.find("\n" + name + " ") != std::string::npos)
          << shipped << " uses " << name << ", which the node does not serve";
    }
    EXPECT_GT(names, 0) << shipped << " names no tarsk_index_redis_ metric";
  }
  server.Shutdown();
}

}  // namespace
}  // namespace tarsk
