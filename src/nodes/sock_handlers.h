// The listening control socket's handler threads and the per-connection state
// they share with the Listen thread. Internal to SockServer.
#ifndef TARSK_NODES_SOCK_HANDLERS_H_
#define TARSK_NODES_SOCK_HANDLERS_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/error.h"
#include "nodes/sock_conn.h"
#include "nodes/sock_message.h"

namespace tarsk::nodes {

// Commands queued per connection before its reading pauses.
inline constexpr size_t kMaxQueuedCommands = 64;

// One served connection as the Listen thread and the handler threads see it.
struct SockConnState {
  SockConnState(std::shared_ptr<Conn> c, absl::Time now) : conn(std::move(c)), last_active(now) {}

  // Ends the connection and drops its queued commands.
  void Fail();

  const std::shared_ptr<Conn> conn;

  // Only the Listen thread touches these.
  MessageSplitter splitter;
  bool read_ended = false;

  absl::Mutex mu;
  std::deque<Command> pending ABSL_GUARDED_BY(mu);
  // The connection belongs to the handler threads: it waits in the pool's
  // queue or one of its commands runs. Clear only when pending is empty or
  // failed is set.
  bool running ABSL_GUARDED_BY(mu) = false;
  // A handler or the reading failed: the connection is dropped once nothing
  // runs for it, and its queued commands with it.
  bool failed ABSL_GUARDED_BY(mu) = false;
  // When bytes last arrived or a command last finished.
  absl::Time last_active ABSL_GUARDED_BY(mu);
};

// A fixed set of threads that run the queued commands of connections: the
// commands of one connection one at a time in arrival order, those of
// different connections at once.
//
// Thread-safety: Schedule may be called from any thread; Start and Stop from
// one thread (the Listen thread), alternately.
class SockHandlerPool {
 public:
  // Runs the callbacks of one command; what they throw comes back as the error.
  using RunFunc = std::function<base::Error(const Command&)>;
  // Never throws.
  using ReportFunc = std::function<void(const base::Error&)>;
  // Makes the Listen thread look at the connections again.
  using WakeFunc = std::function<void()>;

  SockHandlerPool(RunFunc run, ReportFunc report, WakeFunc wake);
  ~SockHandlerPool() { Stop(); }
  SockHandlerPool(const SockHandlerPool&) = delete;
  SockHandlerPool& operator=(const SockHandlerPool&) = delete;

  // Starts `count` threads, or none: the error then reads "handler threads: "
  // and why.
  base::Error Start(int count);
  // Waits for the commands being run and ends the threads; queued connections
  // are dropped.
  void Stop();

  // Hands a connection with queued commands (its `running` set) to the
  // threads.
  void Schedule(const std::shared_ptr<SockConnState>& state);

 private:
  void Run();
  bool HasWorkLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const RunFunc run_;
  const ReportFunc report_;
  const WakeFunc wake_;

  // Touched by Start and Stop only.
  std::vector<std::thread> threads_;

  // Never held together with a connection's lock or the server's.
  absl::Mutex mu_;
  // Connections with commands to run, each listed at most once, and only while
  // no thread runs one of its commands, so a connection's commands run in
  // order.
  std::deque<std::shared_ptr<SockConnState>> ready_ ABSL_GUARDED_BY(mu_);
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace tarsk::nodes

#endif  // TARSK_NODES_SOCK_HANDLERS_H_
