// The shared connections of the cluster client (Client::Send): one
// connection per master carries every Send to it, written in the order sent
// and answered in that order by a reader thread of its own; what it cannot
// answer plainly goes to the batch runner on a few threads of the client.
//
// Thread-safety: Send may be called from any number of threads at once. The
// destructor fails the answers still owed and waits for every thread.
#ifndef TARSK_REDISCLUSTER_SENDER_H_
#define TARSK_REDISCLUSTER_SENDER_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/error.h"
#include "absl/time/time.h"
#include "rediscluster/client.h"
#include "rediscluster/client_metrics.h"
#include "rediscluster/router.h"
#include "rediscluster/runner.h"

namespace tarsk::rediscluster::internal {

class Sender {
 public:
  Sender(const Options& options, Router& router, Runner& runner, ClientMetrics& metrics)
      : options_(options), router_(router), runner_(runner), metrics_(metrics) {}
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  void Send(Command command, Client::Callback done);

  // Shared connections open, and the commands they owe answers for.
  struct Counts {
    int connections = 0;
    int in_flight = 0;
  };
  Counts Count();

 private:
  struct Shared;

  // The shared connection to `address`, connecting it when there is none;
  // null while it connects or a failed connect is fresh.
  std::shared_ptr<Shared> SharedFor(const std::string& address);
  // Opens shared's connection, and its tracking when asked for.
  base::Error Open(Shared& shared);
  void Break(Shared& shared);
  void Read(std::shared_ptr<Shared> shared);
  // Reads the invalidations for what `shared` read, until either breaks.
  void Track(std::shared_ptr<Shared> shared);
  // Hands a command sent at `sent` to the batch runner, on a thread of the
  // client.
  void Slow(Command command, Client::Callback done, absl::Time sent);
  // Passes a command's answer on, and records it.
  void Answer(Client::Callback& done, base::Result<Reply> result, absl::Time sent,
              ClientMetrics::Outcome outcome);
  void Answer(Client::Callback& done, base::Result<Reply> result, absl::Time sent) {
    const ClientMetrics::Outcome outcome = ClientMetrics::OutcomeOf(result);
    Answer(done, std::move(result), sent, outcome);
  }

  const Options& options_;
  Router& router_;
  Runner& runner_;
  ClientMetrics& metrics_;

  absl::Mutex mu_;
  std::map<std::string, std::shared_ptr<Shared>> shared_ ABSL_GUARDED_BY(mu_);
  struct SlowCommand {
    Command command;
    Client::Callback done;
    absl::Time sent;
  };
  std::vector<SlowCommand> slow_ ABSL_GUARDED_BY(mu_);
  int slow_workers_ ABSL_GUARDED_BY(mu_) = 0;
  int threads_ ABSL_GUARDED_BY(mu_) = 0;
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace tarsk::rediscluster::internal

#endif  // TARSK_REDISCLUSTER_SENDER_H_
