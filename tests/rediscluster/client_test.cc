#include "rediscluster/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "absl/algorithm/container.h"
#include "absl/cleanup/cleanup.h"
#include "absl/time/clock.h"
#include "metrics/metrics.h"
#include "rediscluster/fake_master.h"
#include "test_support/listener.h"
#include "test_support/redis_cluster.h"
#include "test_support/wait.h"

namespace tarsk::rediscluster {
namespace {

using test_support::RedisCluster;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// What a result reads as, errors included, for tables of expectations.
std::string Show(const base::Result<Reply>& result) {
  return result.ok() ? result->DebugString() : "error: " + result.error().message();
}

// Answers to Send, gathered from the client's threads.
// Declared before the client, so that it outlives every answer the client
// still owes when a test ends early.
class Answers {
 public:
  Client::Callback For(size_t i) {
    return [this, i](base::Result<Reply> r) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!got_.emplace(i, Show(r)).second) ++doubled_;
      if (!r.ok() && r.error().Is(UnavailableError())) ++unavailable_;
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_.size();
  }
  // Callbacks run more than once: always 0.
  int doubled() {
    std::lock_guard<std::mutex> lock(mu_);
    return doubled_;
  }
  std::map<size_t, std::string> got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  // Answers that are errors Is(UnavailableError()).
  int unavailable() {
    std::lock_guard<std::mutex> lock(mu_);
    return unavailable_;
  }

 private:
  std::mutex mu_;
  std::map<size_t, std::string> got_;
  int doubled_ = 0;
  int unavailable_ = 0;
};

// One series of `registry` as a scrape shows it, e.g.
// `tarsk_index_redis_redirects_total{type="ask"}`; 0 when it is missing.
double Sample(metrics::Registry& registry, const std::string& series) {
  const std::string text = "\n" + registry.Scrape();
  const size_t at = text.find("\n" + series + " ");
  return at == std::string::npos ? 0 : std::stod(text.substr(at + series.size() + 2));
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Connections on `node` whose last command was `command` (e.g. "get").
int ClientsLastRunning(const RedisCluster& cluster, const std::string& node,
                       const std::string& command) {
  const std::string list = cluster.Call(node, {"CLIENT", "LIST"}).value_or("");
  int n = 0;
  for (size_t at = list.find(" cmd=" + command + " "); at != std::string::npos;
       at = list.find(" cmd=" + command + " ", at + 1)) {
    ++n;
  }
  return n;
}

TEST(SlotOfTest, MatchesTheServersSlots) {
  // From CLUSTER KEYSLOT of redis-server 7.0.
  const struct {
    std::string_view key;
    uint16_t slot;
  } cases[] = {
      {"123456789", 12739},  // CRC16 0x31C3
      {"", 0},
      {"foo", 12182},
      {"{user1000}.following", 3443},
      {"{user1000}.followers", 3443},
      {"user1000", 3443},
      {"foo{}{bar}", 8363},     // empty tag: the whole key
      {"foo{{bar}}zap", 4015},  // tag "{bar"
      {"{bar", 4015},
      {"foo{bar}{zap}", 5061},  // the first tag only: "bar"
      {"{}", 15257},
      {"a{b}", 3300},
      {"{a}b", 15495},
      {"}{x}", 16287},
  };
  for (const auto& c : cases) EXPECT_EQ(SlotOf(c.key), c.slot) << "key '" << c.key << "'";
}

TEST(ConnectTest, FailureNamesEverySeedWithItsOwnReason) {
  int closed_port = 0;
  {
    test_support::Listener gone("127.0.0.1", 0);
    ASSERT_TRUE(gone.ok());
    closed_port = gone.port();
  }
  // Accepts through the kernel's backlog and never answers.
  test_support::Listener silent("127.0.0.1", 0);
  ASSERT_TRUE(silent.ok());
  const std::string refused = "127.0.0.1:" + std::to_string(closed_port);
  const std::string mute = "127.0.0.1:" + std::to_string(silent.port());
  Options options;
  options.seeds = {refused, "no-port-here", mute};
  options.password = "hunter2-secret";
  options.timeout = absl::Milliseconds(200);

  auto client = Client::Connect(options);
  ASSERT_FALSE(client.ok());
  const std::string message = client.error().message();
  EXPECT_THAT(message, HasSubstr(refused + ": Connection refused"));
  EXPECT_THAT(message, HasSubstr("no-port-here: not host:port"));
  EXPECT_THAT(message, HasSubstr(mute + ": AUTH: timed out"));
  EXPECT_THAT(message, Not(HasSubstr("hunter2")));
  EXPECT_TRUE(client.error().Is(UnavailableError()));
}

// A master that answers, but slower than commands arrive: each answer comes
// before the connection has been quiet for a whole timeout, yet later and
// later after its command. An answer not there by its command's deadline
// fails, and the connection is replaced.
TEST(SlowMasterTest, LateAnswersFailAndTheConnectionIsReplaced) {
  // An answer a second: the first within the timeout of 1.5 s, the second
  // after it, each by half a second, however a busy machine schedules
  // these threads.
  FakeMaster master(std::chrono::milliseconds(1000));
  ASSERT_TRUE(master.ok());
  metrics::Registry registry;
  Answers answers;
  Options options;
  options.seeds = {master.address()};
  options.timeout = absl::Milliseconds(1500);
  options.metrics = &registry;
  auto client = Client::Connect(options);
  ASSERT_TRUE(client.ok()) << client.error().message();
  constexpr size_t kSent = 5;
  for (size_t i = 0; i < kSent; ++i) {
    (*client)->Send({{"GET", "k" + std::to_string(i)}}, answers.For(i));
  }
  ASSERT_TRUE(test_support::WaitUntil([&] { return answers.count() == kSent; }));
  const auto got = answers.got();
  EXPECT_EQ(got.at(0), "nil");
  for (size_t i = 1; i < kSent; ++i) {
    EXPECT_THAT(got.at(i), HasSubstr("GET: no answer after 1.5s from " + master.address())) << i;
  }
  EXPECT_EQ(answers.unavailable(), static_cast<int>(kSent) - 1);
  // The pooled connection that loaded the map, the shared one, and now its
  // replacement, which answers in time again.
  (*client)->Send({{"GET", "again"}}, answers.For(kSent));
  ASSERT_TRUE(test_support::WaitUntil([&] { return answers.count() == kSent + 1; }));
  EXPECT_EQ(answers.got().at(kSent), "nil");
  EXPECT_EQ(master.connections(), 3);
  EXPECT_EQ(Sample(registry, R"(tarsk_index_redis_commands_total{kind="send",outcome="late"})"),
            kSent - 1);
  EXPECT_EQ(Sample(registry, R"(tarsk_index_redis_commands_total{kind="send",outcome="ok"})"), 2);
  EXPECT_EQ(Sample(registry, R"(tarsk_index_redis_connections_opened_total{kind="shared"})"), 2);
}

// Commands beyond the bound of what one master may owe fail at once, on the
// caller's thread, instead of queueing behind those it owes already.
TEST(SlowMasterTest, SendsBeyondTheBoundInFlightFailAtOnce) {
  FakeMaster master(std::chrono::minutes(1));  // owes every answer for the test's length
  ASSERT_TRUE(master.ok());
  metrics::Registry registry;
  Answers answers;
  Options options;
  options.seeds = {master.address()};
  options.timeout = absl::Seconds(30);
  options.max_in_flight = 3;
  options.metrics = &registry;
  auto client = Client::Connect(options);
  ASSERT_TRUE(client.ok()) << client.error().message();
  for (size_t i = 0; i < 5; ++i) (*client)->Send({{"GET", "k"}}, answers.For(i));
  const auto got = answers.got();
  ASSERT_EQ(got.size(), 2u);
  for (size_t i : {3, 4}) {
    EXPECT_EQ(got.at(i), "error: GET: " + master.address() + " owes 3 answers already");
  }
  EXPECT_EQ(answers.unavailable(), 2);
  EXPECT_EQ(Sample(registry, R"(tarsk_index_redis_commands_total{kind="send",outcome="rejected"})"),
            2);
  EXPECT_EQ(Sample(registry, "tarsk_index_redis_send_in_flight"), 3);
  EXPECT_EQ(Sample(registry, "tarsk_index_redis_shared_connections"), 1);
  client->reset();  // the three owed fail now
  EXPECT_EQ(answers.count(), 5u);
}

// A master restarted at the same address closed every connection the pool
// kept to it; a call right after must not spend its attempts on them.
TEST(PooledConnectionsTest, AMasterRestartedAtTheSameAddressIsCalledAtOnce) {
  FakeMaster master(std::chrono::milliseconds(0));
  ASSERT_TRUE(master.ok());
  Options options;
  options.seeds = {master.address()};
  options.max_attempts = 1;  // a dead connection lent would fail the call
  auto client = Client::Connect(options);
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_EQ(Show((*client)->Run({{"GET", "k"}})), "nil");
  ASSERT_TRUE(master.Restart());
  EXPECT_EQ(Show((*client)->Run({{"GET", "k"}})), "nil");
  EXPECT_EQ(master.connections(), 2);
}

// An idle connection past the limit is closed rather than lent: nothing
// tells whether a firewall on the way still passes it. One idle for exactly
// the limit is still lent.
TEST(PooledConnectionsTest, ConnectionsIdlePastTheLimitAreRetired) {
  FakeMaster master(std::chrono::milliseconds(0));
  ASSERT_TRUE(master.ok());
  const absl::Time start = absl::Now();
  std::atomic<int64_t> elapsed_ms{0};
  Options options;
  options.seeds = {master.address()};
  options.idle_limit = absl::Milliseconds(50);
  options.now = [&] { return start + absl::Milliseconds(elapsed_ms.load()); };
  metrics::Registry registry;
  options.metrics = &registry;
  auto client = Client::Connect(options);
  ASSERT_TRUE(client.ok()) << client.error().message();
  elapsed_ms = 50;
  EXPECT_EQ(Show((*client)->Run({{"GET", "k"}})), "nil");
  EXPECT_EQ(master.connections(), 1);
  elapsed_ms = 50 + 51;
  EXPECT_EQ(Show((*client)->Run({{"GET", "k"}})), "nil");
  EXPECT_EQ(master.connections(), 2);
  EXPECT_TRUE(test_support::WaitUntil([&] { return master.open() == 1; })) << master.open();
  EXPECT_EQ(Sample(registry, R"(tarsk_index_redis_pooled_closed_total{reason="idle"})"), 1);
  EXPECT_EQ(Sample(registry, R"(tarsk_index_redis_pooled_connections{state="idle"})"), 1);
}

// A cluster that gets over CLUSTERDOWN or LOADING between two pipelined
// commands of one key refuses the first and runs the second. The first is
// sent again; the second must then run after it again, or a write and the
// delete after it would end as the write.
TEST(RetryOrderTest, ACommandAfterOneTheClusterRefusedRunsAgainAfterIt) {
  for (const std::string refusal :
       {"CLUSTERDOWN The cluster is down", "LOADING Redis is loading the dataset in memory"}) {
    SCOPED_TRACE(refusal);
    std::mutex mu;
    std::map<std::string, std::string> stored;
    bool refused = false;
    FakeMaster master(std::chrono::milliseconds(0), [&](const std::vector<std::string>& args) {
      std::lock_guard<std::mutex> lock(mu);
      if (args[0] == "SET" && !refused) {
        refused = true;
        return "-" + refusal + "\r\n";
      }
      if (args[0] == "SET") {
        stored[args[1]] = args[2];
        return std::string("+OK\r\n");
      }
      if (args[0] == "DEL") return ":" + std::to_string(stored.erase(args[1])) + "\r\n";
      if (args[0] == "GET" && stored.count(args[1])) {
        const std::string& v = stored[args[1]];
        return "$" + std::to_string(v.size()) + "\r\n" + v + "\r\n";
      }
      return std::string("$-1\r\n");
    });
    ASSERT_TRUE(master.ok());
    metrics::Registry registry;
    Options options;
    options.seeds = {master.address()};
    options.metrics = &registry;
    auto client = Client::Connect(options);
    ASSERT_TRUE(client.ok()) << client.error().message();
    const auto results =
        (*client)->Run(std::vector<Command>{{{"SET", "k", "v"}}, {{"DEL", "k"}}});
    EXPECT_EQ(Show(results[0]), "OK");
    EXPECT_EQ(Show(results[1]), "1");
    EXPECT_EQ(Show((*client)->Run({{"GET", "k"}})), "nil");
    EXPECT_EQ(Sample(registry, "tarsk_index_redis_refusals_total"), 1);
    EXPECT_EQ(Sample(registry, R"(tarsk_index_redis_commands_total{kind="run",outcome="ok"})"), 3);
  }
}

// One cluster per suite: starting one takes seconds.
struct SharedCluster {
  std::unique_ptr<RedisCluster> cluster;
  std::string error;

  void Start(const RedisCluster::Options& options) {
    cluster = RedisCluster::Start(options, &error);
  }
  std::unique_ptr<Client> Connect(Options options = {}) {
    options.seeds = cluster->Nodes();
    auto client = Client::Connect(options);
    EXPECT_TRUE(client.ok()) << client.error().message();
    return client.ok() ? std::move(client).value() : nullptr;
  }
};

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_.Start({}); }
  static void TearDownTestSuite() { shared_.cluster.reset(); }
  void SetUp() override { ASSERT_NE(shared_.cluster, nullptr) << shared_.error; }

  RedisCluster& cluster() { return *shared_.cluster; }
  std::unique_ptr<Client> Connect(Options options = {}) { return shared_.Connect(options); }

  // prefix + n for n = 0, 1, ... until every master serves `per_master` of them.
  std::vector<std::string> KeysOnEveryMaster(const std::string& prefix, size_t per_master) {
    std::map<std::string, size_t> count;
    for (const std::string& m : cluster().Masters()) count[m] = 0;
    std::vector<std::string> keys;
    for (int n = 0; keys.size() < count.size() * per_master; ++n) {
      const std::string key = prefix + std::to_string(n);
      size_t& have = count[cluster().MasterOf(SlotOf(key))];
      if (have < per_master) {
        ++have;
        keys.push_back(key);
      }
    }
    return keys;
  }

  // Connections the node has accepted so far, the one asking included.
  long ConnectionsReceived(const std::string& node) {
    const std::string info = cluster().Call(node, {"INFO", "stats"}).value_or("");
    const size_t at = info.find("total_connections_received:");
    return at == std::string::npos ? -1 : std::stol(info.substr(at + 27));
  }

  std::string AnotherMaster(const std::string& than) {
    for (const std::string& m : cluster().Masters()) {
      if (m != than) return m;
    }
    return "";
  }

  static inline SharedCluster shared_;
};

TEST_F(ClusterTest, SlotsMatchTheServersKeyslot) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  std::vector<std::string> keys;
  for (int i = 0; i < 64; ++i) {
    keys.push_back("key:" + std::to_string(i));
    keys.push_back("{user" + std::to_string(i % 5) + "}." + std::to_string(i));
    keys.push_back("x{" + std::string(i % 3, '{') + "}" + std::to_string(i) + "}");
    keys.push_back(std::string("\0\xff", 2) + static_cast<char>(i + 128));
  }
  std::vector<Command> batch;
  for (const std::string& k : keys) batch.push_back({{"CLUSTER", "KEYSLOT", k}, 2});
  const auto results = client->Run(batch);
  ASSERT_EQ(results.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error().message();
    EXPECT_EQ(results[i]->integer, SlotOf(keys[i])) << "key #" << i << " " << Show(results[i]);
  }
}

TEST_F(ClusterTest, BatchOverEveryMasterAnswersInOrder) {
  Options options;
  options.connections_per_node = 1;
  auto client = Connect(options);
  ASSERT_NE(client, nullptr);
  const std::vector<std::string> masters = cluster().Masters();
  ASSERT_EQ(masters.size(), 3u);
  const std::vector<std::string> keys = KeysOnEveryMaster("batch:", 2);
  std::map<std::string, long> before;
  for (const std::string& m : masters) before[m] = ConnectionsReceived(m);

  struct Case {
    Command command;
    std::string want;
  };
  std::vector<Case> cases;
  for (const std::string& k : keys) {
    const std::string z = "{" + k + "}.z";
    const std::vector<Case> per_key = {
        {{{"SET", k, "v-" + k}}, "OK"},
        {{{"GET", k}}, "\"v-" + k + "\""},
        {{{"ZADD", z, "1", "a", "2", "b"}}, "2"},
        {{{"ZRANGE", z, "0", "-1", "WITHSCORES"}}, "[\"a\", \"1\", \"b\", \"2\"]"},
        {{{"EVAL", "return redis.call('GET', KEYS[1])", "1", k}, 3}, "\"v-" + k + "\""},
        {{{"GET", z}},
         "(error) WRONGTYPE Operation against a key holding the wrong kind of value"},
        {{{"INCR", k}}, "(error) ERR value is not an integer or out of range"},
        {{{"GET", k + ":absent"}}, "nil"},
    };
    cases.insert(cases.end(), per_key.begin(), per_key.end());
  }
  cases.push_back({{{"PING"}}, "PONG"});
  cases.push_back({{{"EVAL", "return 7", "0"}, 3}, "7"});
  cases.push_back({{{}}, "error: redis cluster: empty command"});

  std::vector<Command> batch;
  for (const Case& c : cases) batch.push_back(c.command);
  const auto results = client->Run(batch);
  ASSERT_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Show(results[i]), cases[i].want)
        << "#" << i << ": " << (batch[i].args.empty() ? "" : batch[i].args[0]);
  }
  // A connection per master, not per command. (The count includes the
  // connection that reads it.)
  for (const std::string& m : masters) {
    EXPECT_LE(ConnectionsReceived(m) - before[m] - 1, 1) << m;
  }
}

TEST_F(ClusterTest, ConcurrentRunsApplyEveryCommandOnce) {
  Options options;
  options.connections_per_node = 2;
  auto client = Connect(options);
  ASSERT_NE(client, nullptr);
  const std::vector<std::string> keys = KeysOnEveryMaster("concurrent:", 2);
  constexpr int kThreads = 8, kBatches = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<Command> batch;
      for (const std::string& k : keys) batch.push_back({{"INCR", k}});
      for (int b = 0; b < kBatches; ++b) {
        for (const auto& r : client->Run(batch)) {
          if (!r.ok() || r->type != Reply::Type::kInteger) ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const std::string& k : keys) {
    EXPECT_EQ(Show(client->Run({{"GET", k}})), "\"" + std::to_string(kThreads * kBatches) + "\"")
        << k;
  }
}

// A shared connection the server dropped keeps no socket once its reader has
// ended, and the next Send connects anew.
TEST_F(ClusterTest, ASharedConnectionTheServerDroppedLeavesNoSocketBehind) {
  Answers answers;
  Options options;
  options.timeout = absl::Milliseconds(300);
  auto client = Connect(options);
  ASSERT_NE(client, nullptr);
  const std::string key = "{dropped}.k";
  const std::string master = cluster().MasterOf(SlotOf(key));
  client->Send({{"GET", key}}, answers.For(0));
  ASSERT_TRUE(test_support::WaitUntil([&] { return answers.count() == 1; }));
  const size_t open = OpenDescriptors();
  const std::string list = cluster().Call(master, {"CLIENT", "LIST"}).value_or("");
  const size_t at = list.rfind("id=", list.find(" cmd=get "));
  ASSERT_NE(at, std::string::npos) << list;
  const std::string id = list.substr(at + 3, list.find(' ', at) - at - 3);
  ASSERT_TRUE(cluster().Call(master, {"CLIENT", "KILL", "ID", id}).has_value());
  EXPECT_TRUE(test_support::WaitUntil([&] { return OpenDescriptors() == open - 1; }))
      << OpenDescriptors() << " descriptors, " << open << " before";
  client->Send({{"GET", key}}, answers.For(1));
  ASSERT_TRUE(test_support::WaitUntil([&] { return answers.count() == 2; }));
  EXPECT_EQ(answers.got()[1], "nil");
}

// The server closed the pool's connections (CLIENT KILL; its idle timeout
// does the same): a call right after must not spend its attempts on them.
TEST_F(ClusterTest, PooledConnectionsTheServerClosedCostNoAttempt) {
  metrics::Registry registry;
  Options options;
  options.max_attempts = 1;  // a dead connection lent would fail the call
  options.metrics = &registry;
  auto client = Connect(options);
  ASSERT_NE(client, nullptr);
  const std::vector<std::string> keys = KeysOnEveryMaster("killed:", 1);
  std::vector<Command> sets, gets;
  for (const std::string& k : keys) {
    sets.push_back({{"SET", k, "v"}});
    gets.push_back({{"GET", k}});
  }
  for (const auto& r : client->Run(sets)) ASSERT_EQ(Show(r), "OK");
  for (const std::string& m : cluster().Masters()) {
    ASSERT_TRUE(cluster().Call(m, {"CLIENT", "KILL", "TYPE", "normal"}).has_value()) << m;
  }
  for (const auto& r : client->Run(gets)) EXPECT_EQ(Show(r), "\"v\"");
  EXPECT_EQ(Sample(registry, R"(tarsk_index_redis_pooled_closed_total{reason="closed_by_server"})"),
            keys.size());
}

// Only the reads marked for tracking are tracked, and a change to one of
// those keys, made on another connection, is reported.
TEST_F(ClusterTest, MarkedSendsAreTrackedAndTheirChangesReported) {
  // Declared before the client, whose threads report into them.
  std::mutex mu;
  std::vector<std::string> reported;
  std::map<std::string, bool> tracked;
  metrics::Registry registry;
  Options options;
  options.metrics = &registry;
  options.invalidated = [&](std::span<const std::string> keys) {
    std::lock_guard<std::mutex> lock(mu);
    reported.insert(reported.end(), keys.begin(), keys.end());
  };
  options.reset = [] {};
  auto client = Connect(options);
  ASSERT_NE(client, nullptr);
  // One slot, so both reads share a connection and both reports one stream.
  const std::string marked = "{tracking}.marked", plain = "{tracking}.plain";
  auto read = [&](const std::string& key, bool track) {
    Command get{{"GET", key}};
    get.track = track;
    client->Send(std::move(get), [&, key](base::Result<Reply> r) {
      std::lock_guard<std::mutex> lock(mu);
      tracked[key] = r.ok() && r->tracked;
    });
  };
  read(plain, false);
  read(marked, true);
  ASSERT_TRUE(test_support::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return tracked.size() == 2;
  }));
  EXPECT_EQ(tracked, (std::map<std::string, bool>{{marked, true}, {plain, false}}));

  // The plain key changes first: had it been tracked, its report would come
  // before the marked one's.
  ASSERT_TRUE(client->Run({{"SET", plain, "1"}}).ok());
  ASSERT_TRUE(client->Run({{"SET", marked, "1"}}).ok());
  ASSERT_TRUE(test_support::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return !reported.empty();
  }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(reported, std::vector<std::string>{marked});
  EXPECT_EQ(Sample(registry, "tarsk_index_redis_tracking_reports_total"), 1);
  EXPECT_EQ(Sample(registry, R"(tarsk_index_redis_connections_opened_total{kind="tracking"})"), 1);
}

// The youngest age in seconds of `node`'s subscribed connections; -1: none.
int SubscriberAge(const RedisCluster& cluster, const std::string& node) {
  const std::string list = cluster.Call(node, {"CLIENT", "LIST"}).value_or("");
  int youngest = -1;
  for (size_t at = list.find(" sub=1 "); at != std::string::npos;
       at = list.find(" sub=1 ", at + 1)) {
    const size_t line = list.rfind('\n', at) == std::string::npos ? 0 : list.rfind('\n', at);
    const size_t age = list.find(" age=", line);
    if (age == std::string::npos || age > at) continue;
    const int seconds = std::atoi(list.c_str() + age + 5);
    if (youngest < 0 || seconds < youngest) youngest = seconds;
  }
  return youngest;
}

// The reporting connection of a quiet but healthy master is kept (it is
// pinged and answers). A master that stops answering without closing its
// connections (here it is paused) reports nothing: that connection is given
// up within a few timeouts, and everything read before must be forgotten.
TEST_F(ClusterTest, AReportingConnectionIsGivenUpOnlyWhenSilent) {
  Answers answers;
  std::mutex mu;
  std::vector<std::string> reported;
  std::atomic<int> resets{0};
  metrics::Registry registry;
  Options options;
  options.metrics = &registry;
  options.timeout = absl::Milliseconds(200);
  options.invalidated = [&](std::span<const std::string> keys) {
    std::lock_guard<std::mutex> lock(mu);
    reported.insert(reported.end(), keys.begin(), keys.end());
  };
  options.reset = [&resets] { ++resets; };
  auto client = Connect(options);
  ASSERT_NE(client, nullptr);
  const std::string key = "{silent}.k";
  const std::string master = cluster().MasterOf(SlotOf(key));
  Command get{{"GET", key}};
  get.track = true;
  client->Send(std::move(get), answers.For(0));
  ASSERT_TRUE(test_support::WaitUntil([&] { return answers.count() == 1; }));

  // Two seconds of quiet are ten timeouts: pinged, answered, kept.
  ASSERT_TRUE(test_support::WaitUntil([&] { return SubscriberAge(cluster(), master) >= 2; }));
  EXPECT_EQ(resets.load(), 0);
  ASSERT_TRUE(client->Run({{"SET", key, "1"}}).ok());
  EXPECT_TRUE(test_support::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return reported == std::vector<std::string>{key};
  }));

  // Longer than the three timeouts the client waits, short enough for the
  // cluster not to fail the master over.
  ASSERT_TRUE(cluster().Call(master, {"CLIENT", "PAUSE", "1500", "ALL"}));
  EXPECT_TRUE(test_support::WaitUntil([&] { return resets.load() > 0; }));
  EXPECT_EQ(Sample(registry, R"(tarsk_index_redis_cache_resets_total{reason="tracking_lost"})"),
            resets.load());
  // The pause must not reach into whatever runs next.
  EXPECT_TRUE(test_support::WaitUntil([&] { return cluster().Call(master, {"PING"}).has_value(); }));
}

TEST_F(ClusterTest, SendsFromManyThreadsShareOneConnectionPerMasterAndGetTheirOwnAnswers) {
  Answers answers, odd;
  // One pooled connection per master, open before the Sends: what Send
  // hands to Run cannot open more, so every new connection is Send's own.
  Options options;
  options.connections_per_node = 1;
  auto client = Connect(options);
  ASSERT_NE(client, nullptr);
  const std::vector<std::string> keys = KeysOnEveryMaster("send:", 20);
  std::vector<Command> sets;
  for (const std::string& k : keys) sets.push_back({{"SET", k, "v-" + k}});
  for (const auto& r : client->Run(sets)) ASSERT_EQ(Show(r), "OK");
  const std::vector<std::string> masters = cluster().Masters();
  std::map<std::string, long> before;
  for (const std::string& m : masters) before[m] = ConnectionsReceived(m);

  constexpr size_t kThreads = 8, kPerThread = 400;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < kPerThread; ++i) {
        const size_t n = t * kPerThread + i;
        client->Send({{"GET", keys[n % keys.size()]}}, answers.For(n));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(test_support::WaitUntil([&] { return answers.count() == kThreads * kPerThread; },
                                      std::chrono::seconds(20)))
      << answers.count();
  EXPECT_EQ(answers.doubled(), 0);
  for (const auto& [n, got] : answers.got()) {
    ASSERT_EQ(got, "\"v-" + keys[n % keys.size()] + "\"") << n;
  }
  // One shared connection per master (the count includes the connection
  // that reads it).
  for (const std::string& m : masters) {
    EXPECT_EQ(ConnectionsReceived(m) - before[m] - 1, 1) << m;
  }
  // Not plain answers still come back, each to its own caller.
  client->Send({{}}, odd.For(0));
  client->Send({{"INCR", keys[0]}}, odd.For(1));
  client->Send({{"PING"}}, odd.For(2));
  ASSERT_TRUE(test_support::WaitUntil([&] { return odd.count() == 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(odd.got()[0], "error: redis cluster: empty command");
  EXPECT_EQ(odd.got()[1], "(error) ERR value is not an integer or out of range");
  EXPECT_EQ(odd.got()[2], "PONG");
}

TEST_F(ClusterTest, SendFollowsASlotMovedBehindItsBack) {
  Answers warm, answers;
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  const std::string key = "{send-moved}.k";
  const uint16_t slot = SlotOf(key);
  const std::string from = cluster().MasterOf(slot);
  ASSERT_EQ(Show(client->Run({{"SET", key, "v"}})), "OK");
  // The shared connection to `from` is open before the move.
  client->Send({{"GET", key}}, warm.For(0));
  ASSERT_TRUE(test_support::WaitUntil([&] { return warm.count() == 1; }, std::chrono::seconds(5)));

  const std::string to = AnotherMaster(from);
  ASSERT_TRUE(cluster().MoveSlot(slot, to));
  for (size_t i = 0; i < 20; ++i) client->Send({{"GET", key}}, answers.For(i));
  ASSERT_TRUE(test_support::WaitUntil([&] { return answers.count() == 20; },
                                      std::chrono::seconds(10)));
  for (const auto& [i, got] : answers.got()) EXPECT_EQ(got, "\"v\"") << i;
  EXPECT_EQ(client->MasterOf(slot), to);
}

TEST_F(ClusterTest, FollowsASlotMovedBehindItsBack) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  const std::string key = "{moved}.k";
  const uint16_t slot = SlotOf(key);
  const std::string from = cluster().MasterOf(slot);
  const std::string to = AnotherMaster(from);
  ASSERT_EQ(Show(client->Run({{"SET", key, "v"}})), "OK");

  ASSERT_TRUE(cluster().MoveSlot(slot, to));
  ASSERT_EQ(client->MasterOf(slot), from);

  const std::vector<Command> batch = {
      {{"APPEND", key, "1"}}, {{"APPEND", key, "2"}}, {{"GET", key}}};
  const auto results = client->Run(batch);
  EXPECT_EQ(Show(results[0]), "2");
  EXPECT_EQ(Show(results[1]), "3");
  EXPECT_EQ(Show(results[2]), "\"v12\"");
  EXPECT_EQ(client->MasterOf(slot), to);
}

TEST_F(ClusterTest, FollowsAskWhileASlotIsHalfMoved) {
  metrics::Registry registry;
  auto client = Connect({.metrics = &registry});
  ASSERT_NE(client, nullptr);
  const std::string moved = "{ask}.moved", stays = "{ask}.stays", fresh = "{ask}.fresh";
  const uint16_t slot = SlotOf(moved);
  const std::string from = cluster().MasterOf(slot);
  const std::string to = AnotherMaster(from);
  ASSERT_EQ(Show(client->Run({{"SET", moved, "m"}})), "OK");
  ASSERT_EQ(Show(client->Run({{"SET", stays, "s"}})), "OK");

  ASSERT_TRUE(cluster().BeginSlotMove(slot, to));
  ASSERT_TRUE(cluster().MigrateKeys(slot, {moved}));
  const std::vector<Command> batch = {
      {{"GET", moved}}, {{"GET", stays}}, {{"SET", fresh, "f"}}, {{"GET", fresh}}};
  const auto results = client->Run(batch);
  EXPECT_EQ(Show(results[0]), "\"m\"");
  EXPECT_EQ(Show(results[1]), "\"s\"");
  EXPECT_EQ(Show(results[2]), "OK");
  EXPECT_EQ(Show(results[3]), "\"f\"");
  // A new key of a migrating slot belongs at the importing node.
  const std::string s = std::to_string(slot);
  EXPECT_EQ(cluster().Call(to, {"CLUSTER", "COUNTKEYSINSLOT", s}).value_or("?"), "2");
  EXPECT_EQ(client->MasterOf(slot), from);
  // Both reads and the write of keys not at the migrating node.
  EXPECT_EQ(Sample(registry, R"(tarsk_index_redis_redirects_total{type="ask"})"), 3);
  EXPECT_EQ(Sample(registry, R"(tarsk_index_redis_redirects_total{type="moved"})"), 0);

  ASSERT_TRUE(cluster().FinishSlotMove(slot));
  const auto after = client->Run(std::vector<Command>{{{"GET", moved}}, {{"GET", stays}},
                                                      {{"GET", fresh}}});
  EXPECT_EQ(Show(after[0]), "\"m\"");
  EXPECT_EQ(Show(after[1]), "\"s\"");
  EXPECT_EQ(Show(after[2]), "\"f\"");
  EXPECT_EQ(client->MasterOf(slot), to);
  EXPECT_EQ(Sample(registry, R"(tarsk_index_redis_redirects_total{type="moved"})"), 3);
  EXPECT_EQ(Sample(registry, R"(tarsk_index_redis_commands_total{kind="run",outcome="ok"})"), 9);
}

// What a cache of tracked reads may have missed, by slot: one migrating
// (ASK), one that moved (MOVED), and one that moved behind the client's
// back, which only a reload of the slot map shows.
TEST_F(ClusterTest, SlotsThatMigrateOrMoveAreReported) {
  std::mutex mu;
  std::vector<uint16_t> reported;
  Options options;
  options.moved = [&](std::span<const uint16_t> slots) {
    std::lock_guard<std::mutex> lock(mu);
    reported.insert(reported.end(), slots.begin(), slots.end());
  };
  auto client = Connect(options);
  ASSERT_NE(client, nullptr);
  auto take = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(reported, {});
  };
  const std::string key = "{reported}.k", elsewhere = "{reported-too}.k";
  const uint16_t slot = SlotOf(key), other = SlotOf(elsewhere);
  ASSERT_NE(slot, other);
  ASSERT_EQ(Show(client->Run({{"SET", key, "v"}})), "OK");
  ASSERT_TRUE(take().empty());

  ASSERT_TRUE(cluster().BeginSlotMove(slot, AnotherMaster(cluster().MasterOf(slot))));
  ASSERT_TRUE(cluster().MigrateKeys(slot, {key}));
  EXPECT_EQ(Show(client->Run({{"GET", key}})), "\"v\"");
  EXPECT_EQ(take(), std::vector<uint16_t>{slot});
  ASSERT_TRUE(cluster().FinishSlotMove(slot));
  EXPECT_EQ(Show(client->Run({{"GET", key}})), "\"v\"");
  EXPECT_EQ(take(), std::vector<uint16_t>{slot});

  ASSERT_TRUE(cluster().MoveSlot(other, AnotherMaster(cluster().MasterOf(other))));
  ASSERT_TRUE(client->Refresh().ok());
  EXPECT_EQ(take(), std::vector<uint16_t>{other});
}

// A cluster per case: cases kill or pause masters.
class FailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_.Start({});
    ASSERT_NE(shared_.cluster, nullptr) << shared_.error;
  }
  void TearDown() override { shared_.cluster.reset(); }

  // A client that gives up on an answer after `timeout`.
  std::unique_ptr<Client> Connect(absl::Duration timeout) {
    Options options;
    options.timeout = timeout;
    return shared_.Connect(options);
  }

  SharedCluster shared_;
};

TEST_F(FailoverTest, KilledMasterIsReplacedByItsReplicaWithNothingLost) {
  RedisCluster& cluster = *shared_.cluster;
  auto client = Connect(absl::Milliseconds(500));
  ASSERT_NE(client, nullptr);
  std::vector<Command> writes, reads;
  for (int i = 0; i < 300; ++i) {
    const std::string k = "failover:" + std::to_string(i);
    writes.push_back({{"SET", k, "v" + std::to_string(i)}});
    reads.push_back({{"GET", k}});
  }
  for (const auto& r : client->Run(writes)) ASSERT_EQ(Show(r), "OK");
  ASSERT_TRUE(cluster.WaitReplicated(std::chrono::seconds(10)));

  const std::string key = reads[0].args[1];
  const std::string victim = cluster.MasterOf(SlotOf(key));
  const std::string heir = cluster.ReplicaOf(victim);
  ASSERT_FALSE(heir.empty());
  ASSERT_TRUE(cluster.Kill(victim));

  // Large enough to take several writes: a pooled connection to the dead
  // master fails with EPIPE midway, which must not end the process.
  const std::string big(8 << 20, 'x');
  base::Result<Reply> write = base::Error::New("not run");
  ASSERT_TRUE(test_support::WaitUntil(
      [&] {
        write = client->Run({{"SET", key, big}});
        return write.ok();
      },
      std::chrono::seconds(20)))
      << Show(write);
  EXPECT_EQ(Show(write), "OK");
  EXPECT_EQ(client->MasterOf(SlotOf(key)), heir);
  EXPECT_THAT(client->Masters(), Contains(heir));
  EXPECT_THAT(client->Masters(), Not(Contains(victim)));

  const auto results = client->Run(reads);
  ASSERT_TRUE(results[0].ok()) << results[0].error().message();
  EXPECT_EQ(results[0]->str.size(), big.size());
  for (size_t i = 1; i < results.size(); ++i) {
    EXPECT_EQ(Show(results[i]), "\"v" + std::to_string(i) + "\"") << reads[i].args[1];
  }
}

// A master demoted while up keeps its clients connected; the shared
// connection to it ends once the client's map gives it no slot.
TEST_F(FailoverTest, TheSharedConnectionToADemotedMasterEnds) {
  Answers answers;
  RedisCluster& cluster = *shared_.cluster;
  auto client = Connect(absl::Milliseconds(300));
  ASSERT_NE(client, nullptr);
  const std::string key = "{demoted}.k";
  const std::string old_master = cluster.MasterOf(SlotOf(key));
  const std::string heir = cluster.ReplicaOf(old_master);
  ASSERT_FALSE(heir.empty());
  client->Send({{"GET", key}}, answers.For(0));
  ASSERT_TRUE(test_support::WaitUntil([&] { return answers.count() == 1; }));
  ASSERT_EQ(ClientsLastRunning(cluster, old_master, "get"), 1);

  ASSERT_TRUE(cluster.Call(heir, {"CLUSTER", "FAILOVER"}).has_value());
  ASSERT_TRUE(test_support::WaitUntil(
      [&] {
        return client->Refresh().ok() && client->MasterOf(SlotOf(key)) == heir &&
               !absl::c_linear_search(client->Masters(), old_master);
      },
      std::chrono::seconds(20)));
  EXPECT_TRUE(test_support::WaitUntil(
      [&] { return ClientsLastRunning(cluster, old_master, "get") == 0; }));
  client->Send({{"GET", key}}, answers.For(1));
  ASSERT_TRUE(test_support::WaitUntil([&] { return answers.count() == 2; }));
  EXPECT_EQ(answers.got()[1], "nil");
}

class AuthTest : public ::testing::Test {
 protected:
  static constexpr char kPassword[] = "s3cret-pw";
  static void SetUpTestSuite() {
    shared_.Start({.masters = 3, .replicas_per_master = 0, .password = kPassword});
  }
  static void TearDownTestSuite() { shared_.cluster.reset(); }
  void SetUp() override { ASSERT_NE(shared_.cluster, nullptr) << shared_.error; }

  static inline SharedCluster shared_;
};

TEST_F(AuthTest, PasswordIsSentAndNeverShown) {
  // An access-control user of its own for the index nodes, as an operator
  // would give them instead of the default user's password.
  for (const std::string& node : shared_.cluster->Nodes()) {
    ASSERT_TRUE(shared_.cluster->Call(node, {"ACL", "SETUSER", "index-node", "on",
                                             ">user-pw-5", "~*", "&*", "+@all"}));
  }
  const struct {
    std::string user, password;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"", kPassword, ""},
      {"", "wrong-pw-77", "WRONGPASS"},
      {"", "", "NOAUTH"},
      {"index-node", "user-pw-5", ""},
      {"index-node", kPassword, "WRONGPASS"},
      {"nobody", "user-pw-5", "WRONGPASS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("user '" + c.user + "', password '" + c.password + "'");
    Options options;
    options.seeds = shared_.cluster->Nodes();
    options.user = c.user;
    options.password = c.password;
    auto client = Client::Connect(options);
    if (c.refusal.empty()) {
      ASSERT_TRUE(client.ok()) << client.error().message();
      EXPECT_EQ(Show((*client)->Run({{"SET", "auth:k", "v"}})), "OK");
      EXPECT_EQ(Show((*client)->Run({{"GET", "auth:k"}})), "\"v\"");
      continue;
    }
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.error().message(), HasSubstr(c.refusal));
    EXPECT_THAT(client.error().message(), Not(HasSubstr(kPassword)));
    if (!c.password.empty()) EXPECT_THAT(client.error().message(), Not(HasSubstr(c.password)));
  }
}

TEST_F(FailoverTest, SendsInFlightWhenAMasterDiesAreAllAnswered) {
  Answers answers;
  RedisCluster& cluster = *shared_.cluster;
  auto client = Connect(absl::Milliseconds(500));
  ASSERT_NE(client, nullptr);
  const std::string key = "{send-failover}.k";
  ASSERT_EQ(Show(client->Run({{"SET", key, "v"}})), "OK");
  ASSERT_TRUE(cluster.WaitReplicated(std::chrono::seconds(10)));
  const std::string victim = cluster.MasterOf(SlotOf(key));

  // Sends keep going while the master dies and its replica takes over: each
  // gets an answer (the value, or "unavailable" while no master owns the
  // slot), none hangs, and once the replica serves, the value again.
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::thread sender([&] {
    while (!stop) {
      client->Send({{"GET", key}}, answers.For(sent++));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  absl::Cleanup stop_sending = [&] {
    stop = true;
    sender.join();
  };
  ASSERT_TRUE(test_support::WaitUntil([&] { return answers.count() > 50; },
                                      std::chrono::seconds(5)));
  ASSERT_TRUE(cluster.Kill(victim));
  ASSERT_TRUE(test_support::WaitUntil(
      [&] {
        const std::string now = client->MasterOf(SlotOf(key));
        return !now.empty() && now != victim;
      },
      std::chrono::seconds(30)));
  const size_t after_failover = sent;
  EXPECT_TRUE(test_support::WaitUntil(
      [&] {
        const auto got = answers.got();
        auto it = got.lower_bound(after_failover);
        return it != got.end() && it->second == "\"v\"";
      },
      std::chrono::seconds(10)));
  std::move(stop_sending).Invoke();
  ASSERT_TRUE(test_support::WaitUntil([&] { return answers.count() == sent; },
                                      std::chrono::seconds(30)))
      << answers.count() << " of " << sent;
  EXPECT_EQ(answers.doubled(), 0);
  for (const auto& [i, got] : answers.got()) {
    if (got != "\"v\"") EXPECT_THAT(got, HasSubstr("no answer after")) << i;
  }
}

// A master that takes no commands for a while: what was sent to it is owed.
TEST_F(FailoverTest, AnswersOwedBySilentMasterComeWhenOverdueOrWhenTheClientCloses) {
  Answers overdue, closed;
  RedisCluster& cluster = *shared_.cluster;
  auto client = Connect(absl::Milliseconds(300));
  ASSERT_NE(client, nullptr);
  const std::string key = "{send-silent}.k";
  const std::string master = cluster.MasterOf(SlotOf(key));
  ASSERT_EQ(Show(client->Run({{"SET", key, "v"}})), "OK");

  // Overdue: handed to the retrying path, which gives up after its attempts,
  // long before the master speaks again.
  ASSERT_TRUE(cluster.Call(master, {"CLIENT", "PAUSE", "15000", "ALL"}));
  for (size_t i = 0; i < 20; ++i) client->Send({{"GET", key}}, overdue.For(i));
  ASSERT_TRUE(test_support::WaitUntil([&] { return overdue.count() == 20; },
                                      std::chrono::seconds(10)));
  for (const auto& [i, got] : overdue.got()) EXPECT_THAT(got, HasSubstr("no answer after")) << i;

  // Closing: every answer still owed comes at once.
  for (size_t i = 0; i < 50; ++i) client->Send({{"GET", key}}, closed.For(i));
  client.reset();
  EXPECT_EQ(closed.count(), 50u);
  EXPECT_EQ(overdue.doubled() + closed.doubled(), 0);
}

}  // namespace
}  // namespace tarsk::rediscluster
