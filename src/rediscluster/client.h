// A small Redis Cluster client: routes each command to the master that owns
// its key's slot, pipelines a batch per master, and follows the cluster
// through slot moves and failovers.
//
//   auto client = rediscluster::Client::Connect({.seeds = {"10.0.0.5:7000"}});
//   if (!client.ok()) return client.error();
//   std::vector<rediscluster::Command> batch = {{{"SET", "k1", "v"}}, {{"GET", "k2"}}};
//   for (const auto& result : (*client)->Run(batch)) { ... }
//
// Errors: a command that got no answer (nodes unreachable, the cluster down or
// resharding for longer than max_attempts allow) has a base::Error that Is()
// UnavailableError(). An error the server answered (WRONGTYPE, a script error,
// ...) is a Reply of type kError instead, so it is told apart from "no answer".
// Messages never contain the password.
//
// Thread-safety: Run, Send, Refresh, Masters and MasterOf may be called from
// any number of threads at once. The client must outlive every call; its
// destructor waits for the answers still owed by Send.
#ifndef TARSK_REDISCLUSTER_CLIENT_H_
#define TARSK_REDISCLUSTER_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/time/time.h"
#include "base/error.h"

namespace tarsk::metrics {
class Registry;
}

namespace tarsk::rediscluster {

namespace internal {
class ClientMetrics;
class Pools;
class Router;
class Runner;
class Sender;
}  // namespace internal

inline constexpr int kSlots = 16384;

// The slot of `key`: CRC16/XMODEM of the key, or of its hash tag (the text
// between the first '{' and the next '}', when not empty), mod kSlots.
uint16_t SlotOf(std::string_view key);

// "cluster unavailable": a command got no answer within max_attempts.
const base::Error& UnavailableError();

struct Options {
  // "host:port" of nodes to load the slot map from; any one reachable is enough.
  std::vector<std::string> seeds;
  // Sent with AUTH on every new connection; empty: no AUTH. With `user`, the
  // connection logs in as that access-control user ("AUTH user password");
  // without, as the server's default user.
  std::string user;
  std::string password;
  // Bounds each connect and each read or write on a connection.
  absl::Duration timeout = absl::Seconds(1);
  // Open connections per node at most; callers beyond wait for one to be free.
  int connections_per_node = 4;
  // A pooled connection idle for longer is closed instead of lent: a
  // firewall or NAT on the way may have dropped it without a word. (One the
  // server closed is never lent, however young.)
  absl::Duration idle_limit = absl::Seconds(30);
  // The clock the pools stamp idle connections with and judge idle_limit by;
  // empty: absl::Now. Command and connect deadlines keep to the real clock
  // whatever this is: they bound real waits on sockets.
  std::function<absl::Time()> now;
  // How often a command is sent at most, redirections and retries included.
  int max_attempts = 5;
  // Commands one master may owe Send answers for at most: beyond, a Send
  // fails at once with UnavailableError rather than queue behind a master
  // that answers slower than commands arrive.
  int max_in_flight = 10000;

  // Where the client records its commands, redirections, connections and
  // tracking (tarsk_index_redis_*); must outlive the client. nullptr:
  // nothing is recorded. Meant for one client per registry: several would
  // add to the same counters, and the gauges would show one of them.
  metrics::Registry* metrics = nullptr;

  // For a cache of what Send reads. When `invalidated` is set, each master
  // tracks the keys of the Sends marked Command::track and reports their
  // changes on a second connection of the client's own; then
  //   invalidated(keys): those keys changed (or the master stopped tracking
  //     them, which it says the same way);
  //   reset(): anything read before may have changed unseen: a connection
  //     that tracked or reported was lost, or a database was flushed;
  //   moved(slots): keys of these slots may have changed unseen: the slots'
  //     owner changed (a MOVED, or a reload of the slot map) or a key of
  //     theirs is migrating (an ASK), so a write may reach a master that
  //     does not track what was read.
  // The answers of such Sends have Reply::tracked set (unless the master
  // refused to track them): what one says of a key that exists holds until
  // a later call of one of them names its key or slot. All three run on the
  // client's threads and must be quick.
  //
  // An answer that a key does not exist is never to be kept: a master
  // reports only changes of the keys it holds, so a write that creates the
  // key on another master (after the slot moved, or redirected there by
  // ASK while it migrates) is reported to nobody, and a client whose reads
  // are all answered from its cache would never see a MOVED or an ASK.
  std::function<void(std::span<const std::string> keys)> invalidated;
  std::function<void()> reset;
  std::function<void(std::span<const uint16_t> slots)> moved;
};

// An owned copy of a server reply.
struct Reply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };

  Type type = Type::kNil;
  std::string str;       // kStatus, kError, kString
  long long integer = 0;  // kInteger
  std::vector<Reply> elements;  // kArray
  // The answer of a Command::track whose key the master tracks.
  bool tracked = false;

  bool IsNil() const { return type == Type::kNil; }
  bool IsError() const { return type == Type::kError; }
  // A status reply "OK".
  bool IsOk() const { return type == Type::kStatus && str == "OK"; }
  // Readable form for messages and test failures, e.g. `["a", 1, nil]`.
  std::string DebugString() const;
};

// One command; the routing key is args[key_arg] (EVAL and EVALSHA: 3). A
// command with fewer arguments than that has no key and goes to any master.
struct Command {
  std::vector<std::string> args;
  size_t key_arg = 1;
  // Send only, with Options::invalidated set: the master tracks the key
  // this command reads, and its answer has Reply::tracked. Other reads of
  // Send are not tracked, so the masters keep no record of keys nobody
  // will cache.
  bool track = false;
};

class Client {
 public:
  // Loads the slot map from the first seed that answers. When none does, the
  // error names every seed with its own reason.
  static base::Result<std::unique_ptr<Client>> Connect(const Options& options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One result per command, in the order given. Commands are pipelined on one
  // connection per master. Commands of one slot run in the order given, also
  // when redirected or retried, with one exception: while a slot migrates, a
  // command whose key has already moved (ASK) runs after later commands on
  // keys of the slot that have not. A command whose connection broke before
  // its reply arrived is sent again, so it may run twice; so is one that ran
  // after an earlier command of its slot was refused (a cluster can get over
  // CLUSTERDOWN or LOADING between two commands of a pipeline), so that it
  // runs again after that one.
  std::vector<base::Result<Reply>> Run(std::span<const Command> commands);
  base::Result<Reply> Run(const Command& command);

  // Where an answer to Send goes. It runs on a thread of the client (or, when
  // the command cannot be sent at all, on the caller's) that reads further
  // answers once it returns, so it must be quick, must not call Send and must
  // not wait for another answer of this client.
  using Callback = absl::AnyInvocable<void(base::Result<Reply>)>;

  // Sends one command without waiting for its answer. Commands to one master
  // share one connection, written in the order Send was called and answered
  // in that order, so concurrent callers cost the server one read and one
  // write per burst rather than per command, and no caller's thread waits
  // for a round trip. A command the shared connection cannot answer plainly
  // (a redirection, a cluster that is reconfiguring, a broken connection)
  // is handed to Run on a thread of the client, with Run's guarantees; it
  // may then run twice. Use it for commands that may: Send gives no order
  // against Run. A command whose answer has not come within `timeout` of
  // its sending fails with UnavailableError (the server may still run it),
  // and its connection is replaced, since later answers could no longer be
  // matched. A command beyond max_in_flight fails so at once.
  void Send(Command command, Callback done);

  // Reloads the slot map from any known node or seed.
  base::Error Refresh();

  // Addresses ("host:port") of the masters that own slots, sorted.
  std::vector<std::string> Masters() const;
  // The master the client would send `slot` to; empty when none is known.
  std::string MasterOf(uint16_t slot) const;

 private:
  explicit Client(Options options);

  const Options options_;
  // Each part uses those declared before it; the sender, whose threads use
  // all the others, is destroyed first.
  std::unique_ptr<internal::ClientMetrics> metrics_;
  std::unique_ptr<internal::Pools> pools_;
  std::unique_ptr<internal::Router> router_;
  std::unique_ptr<internal::Runner> runner_;
  std::unique_ptr<internal::Sender> sender_;
};

}  // namespace tarsk::rediscluster

#endif  // TARSK_REDISCLUSTER_CLIENT_H_
