// A throwaway Redis Cluster on 127.0.0.1 for tests: redis-server processes in
// fresh temporary directories, joined with `redis-cli --cluster create`.
//
// Ports are picked at random below the ephemeral range, never 6379 (a
// distribution's own redis may be there), with each node's bus port
// (port + 10000) free as well. Starting takes a few seconds, so suites start
// one cluster in SetUpTestSuite and share it.
//
// Needs /usr/bin/redis-server and /usr/bin/redis-cli (scripts/install-deps.sh).
// Link tarsk_test_redis_cluster.
#ifndef TARSK_TESTS_TEST_SUPPORT_REDIS_CLUSTER_H_
#define TARSK_TESTS_TEST_SUPPORT_REDIS_CLUSTER_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace tarsk::test_support {

class RedisCluster {
 public:
  struct Options {
    int masters = 3;
    int replicas_per_master = 1;
    // requirepass and masterauth of every node; empty: none.
    std::string password;
  };

  // Starts the nodes, creates the cluster and waits until every node serves
  // the full slot map and every replica is in sync with its master. nullptr
  // when that fails, with the reason in *error. The nodes end with the thread
  // that started them (so with a crashed test too): start from a thread that
  // outlives the cluster, such as the one running SetUpTestSuite.
  static std::unique_ptr<RedisCluster> Start(const Options& options, std::string* error);

  // Kills every node and removes its directory.
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  // "127.0.0.1:port" of every node started, killed ones included.
  std::vector<std::string> Nodes() const;
  // The masters serving slots now, sorted, as the first live node sees them.
  std::vector<std::string> Masters() const;
  // The master serving `slot`, or the first replica of `master`; empty: none.
  std::string MasterOf(int slot) const;
  std::string ReplicaOf(const std::string& master) const;

  // One command on a fresh connection to `node`, the reply as text: arrays
  // one element per line, errors as nullopt (the server's text in *error).
  std::optional<std::string> Call(const std::string& node, const std::vector<std::string>& args,
                                  std::string* error = nullptr) const;
  // redis-cli with `args` against `node` (the password passed along).
  ToolRun Cli(const std::string& node, const std::vector<std::string>& args) const;

  // SIGKILLs `node` and reaps it. False for a node not started here or dead.
  bool Kill(const std::string& node);

  // Moves `slot` to the master `to` the way resharding does, in steps so that
  // a test can act while the slot is half moved: Begin marks it migrating at
  // its owner and importing at `to`; MigrateKeys moves the given keys; Finish
  // moves the rest, hands the slot over and waits until every live node sees
  // the new owner. MoveSlot does all three.
  bool BeginSlotMove(int slot, const std::string& to);
  bool MigrateKeys(int slot, const std::vector<std::string>& keys);
  bool FinishSlotMove(int slot);
  bool MoveSlot(int slot, const std::string& to);

  // Every live node reports cluster_state:ok, all live nodes agree on who
  // serves which slots (all of them), and every live replica's link is up.
  bool Healthy() const;
  bool WaitHealthy(std::chrono::milliseconds limit) const;
  // Every live replica has applied all its master has written.
  bool WaitReplicated(std::chrono::milliseconds limit) const;

 private:
  struct Node {
    int port = 0;
    pid_t pid = -1;
    std::unique_ptr<TempDir> dir;
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  };
  struct Move {
    std::string from, to;
  };

  explicit RedisCluster(Options options) : options_(std::move(options)) {}
  std::string Launch();
  bool Converged(bool with_replicas) const;
  std::string FirstLive() const;
  std::string IdOf(const std::string& node) const;

  const Options options_;
  TempDir scratch_;  // redis-cli output
  std::vector<Node> nodes_;
  std::map<int, Move> moves_;
};

}  // namespace tarsk::test_support

#endif  // TARSK_TESTS_TEST_SUPPORT_REDIS_CLUSTER_H_
