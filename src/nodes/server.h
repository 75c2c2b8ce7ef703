// The index server: opens the sharded key store and serves index.IndexService
// over plaintext gRPC on the configured port, together with the standard gRPC
// health service (SERVING once the stores are open and the port is bound,
// NOT_SERVING from the moment the node starts to end) and server reflection,
// so that standard gRPC tools can list and call the index methods.
//
// With the security settings' TLS files the port speaks TLS only, all three
// services alike, and asks for client certificates when a client CA is set;
// with any of their rules on, the index service asks a guard about every call.
#ifndef TARSK_NODES_SERVER_H_
#define TARSK_NODES_SERVER_H_

#include <cstddef>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/error.h"
#include "guard/settings.h"
#include "stores/key_store.h"
#include "stores/key_store_manager.h"
#include "stores/shard.h"

namespace grpc {
class Server;
namespace experimental {
class ExternalConnectionAcceptor;
}
}  // namespace grpc
namespace tarsk::acceptor {
class Acceptor;
}
namespace tarsk::nodestatus {
class Manager;
}
namespace tarsk::stores {
class KeyStoreManager;
struct KeyStoreManagerOptions;
}  // namespace tarsk::stores
namespace tarsk::services {
class IndexService;
}
namespace tarsk::metrics {
class Registry;
}
namespace tarsk::guard {
class Guard;
class ServedTls;
}  // namespace tarsk::guard

namespace tarsk::nodes {

// At most how long files renamed over the TLS files take to serve new
// connections, without a restart.
inline constexpr unsigned kTlsRefreshSeconds = 60;

struct ServerOptions {
  std::string data_dir;                         // <root>/data/
  int port = 0;                                 // 0: a port chosen by the system
  std::string host = "[::]";                    // every local address
  nodestatus::Manager* registry = nullptr;
  int store_workers = 0;                        // 0: logical processors
  metrics::Registry* metrics = nullptr;         // nullptr: nothing recorded
  size_t queue_capacity = 0;                    // 0: the store's own bound
  size_t queue_capacity_bytes = 0;              // 0: the store's own bound
  // How long Drain waits for the queued writes and deletes to be applied.
  absl::Duration drain_bound = stores::kDefaultDrainBound;
  stores::KeyStoreOptions shard_options = {};
  // Makes shard i of the key store; null: on-disk shards under data_dir.
  stores::ShardFactory shard_factory;
  // Who may use the port (checked by guard::LoadSettings); the defaults: plaintext, no rule.
  guard::Settings security = {};
  unsigned tls_refresh_seconds = kTlsRefreshSeconds;  // at least 1
  std::function<absl::Time()> guard_clock = nullptr;  // the guard's clock; empty: absl::Now
  // How long a stop waits for the calls under way to end; past it, it goes
  // on without them.
  absl::Duration shutdown_bound = absl::Seconds(5);
};

// The cause of Start's error when a stop came first (or while it opened the
// store): nothing listens, and the store, when open, is drained by the stop.
const base::Error& ServerStopping();

// Thread-safety: Start, Wait, SetServing, Shutdown and Drain may be called
// from different threads; Start once. A stop (Shutdown, Drain) that comes
// while Start runs waits for it, and Start then serves nothing.
class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();

  // Start() then Wait(): blocks while serving.
  base::Error Listen();

  // Opens the key store and begins serving; returns once the port is bound.
  // Error Is(ServerStopping()) when a stop came first.
  base::Error Start();
  // The bound port (valid after Start succeeded).
  int port() const { return bound_port_; }
  // Blocks until the server has shut down.
  void Wait();
  // Stops serving; pending calls are cancelled after a short grace period.
  void Shutdown();
  // For a stop: takes no new call, lets the calls under way end (a short
  // grace, then they are cancelled), then applies what the store's queue
  // holds, within drain_bound. The stores stay open; they close on the
  // node's "quit"/"terminated" handlers.
  void Drain();
  // What the health service answers from now on.
  void SetServing(bool serving);

  stores::KeyStoreManager* store() { return store_.get(); }
  // Who is connected to the port (valid after Start succeeded).
  const acceptor::Acceptor* acceptor() const { return acceptor_.get(); }

 private:
  void SetServingLocked(bool serving) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ShutdownLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  ServerOptions options_;
  // Held by Start throughout, and by the stops. The members below are set by
  // Start under it; once Start has returned they are read without it.
  absl::Mutex mu_;
  std::atomic<bool> stopping_{false};
  bool shut_down_ ABSL_GUARDED_BY(mu_) = false;
  std::thread shutdown_thread_;
  std::unique_ptr<stores::KeyStoreManager> store_;
  std::unique_ptr<guard::Guard> guard_;  // null: no rule on
  // What the TLS port serves (null: plaintext); read by server_ until it goes.
  std::unique_ptr<guard::ServedTls> served_tls_;
  std::unique_ptr<services::IndexService> service_;
  // Admits connections before gRPC sees them, and hands them on to it.
  std::unique_ptr<acceptor::Acceptor> acceptor_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> handoff_;
  std::unique_ptr<grpc::Server> server_;
  int bound_port_ = 0;
};

}  // namespace tarsk::nodes

#endif  // TARSK_NODES_SERVER_H_
