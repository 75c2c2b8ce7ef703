/*
 * Puts the client together and forwards its public calls: batches go to the runner, single
 * asynchronous commands to the sender, and questions about slots to the router. Connect replaces
 * unusable option values, builds the parts and loads the slot map before a caller gets the client.
 * Run adds timing and outcome counts around the runner's work when metrics are on. The parts are
 * built on one copy of the options and one metrics object, both owned by the client.
 */
#include "rediscluster/client.h"

#include <algorithm>
#include <utility>

#include "absl/time/clock.h"
#include "rediscluster/client_metrics.h"
#include "rediscluster/pool.h"
#include "rediscluster/router.h"
#include "rediscluster/runner.h"
#include "rediscluster/sender.h"
#include "rediscluster/text.h"

namespace tarsk::rediscluster {

using base::Error;
using base::Result;

// Initialised once even when threads race to the first call; later calls return the same object,
// which callers test for through Is().
const base::Error& UnavailableError() {
  static const base::Error kError = base::Error::New("cluster unavailable");
  return kError;
}

std::string Reply::DebugString() const {
  switch (type) {
    case Type::kNil:
      return "nil";
    case Type::kStatus:
      return str;
    case Type::kError:
      return "(error) " + str;
    case Type::kInteger:
      return std::to_string(integer);
    case Type::kString:
      return "\"" + str + "\"";
    case Type::kArray: {
      std::vector<std::string> parts;
      for (const Reply& e : elements) parts.push_back(e.DebugString());
      return "[" + internal::Join(parts, ", ") + "]";
    }
  }
  // Reached only when type holds a value outside the enum, since each enumerator returns above.
  return "?";
}

// The parts are given options_, not the parameter, which has already been moved from; Pools keeps
// a reference, so it needs the member's lifetime.
Client::Client(Options options)
    : options_(std::move(options)),
      metrics_(std::make_unique<internal::ClientMetrics>(options_.metrics)),
      pools_(std::make_unique<internal::Pools>(options_, *metrics_)),
      router_(std::make_unique<internal::Router>(options_, *pools_, *metrics_)),
      runner_(std::make_unique<internal::Runner>(options_, *router_, *pools_, *metrics_)),
      sender_(std::make_unique<internal::Sender>(options_, *router_, *runner_, *metrics_)) {
  // Installed once all parts exist, because the callback holds raw pointers to two of them.
  metrics_->Watch([pools = pools_.get(), sender = sender_.get()](
                      internal::ClientMetrics::Gauges& gauges) {
    const internal::Pools::Counts pooled = pools->Count();
    const internal::Sender::Counts shared = sender->Count();
    gauges.idle_pooled->Set(pooled.idle);
    // Includes connections still being opened, since a pool counts them before dialling: 3 open
    // with 1 idle gives 2 lent.
    gauges.lent_pooled->Set(pooled.lent);
    gauges.shared->Set(shared.connections);
    gauges.in_flight->Set(shared.in_flight);
  });
}

// The gauges read the parts, so they stop first.
Client::~Client() { metrics_->Unwatch(); }

Result<std::unique_ptr<Client>> Client::Connect(const Options& options) {
  if (options.seeds.empty()) return Error::New("redis cluster: no seed addresses");
  Options fixed = options;
  // Zero or negative becomes 1: with a limit of 0 a pool could never lend, and Lend would wait
  // forever.
  fixed.connections_per_node = std::max(1, options.connections_per_node);
  fixed.max_attempts = std::max(1, options.max_attempts);
  fixed.max_in_flight = std::max(1, options.max_in_flight);
  if (fixed.timeout <= absl::ZeroDuration()) fixed.timeout = Options().timeout;
  if (fixed.idle_limit <= absl::ZeroDuration()) fixed.idle_limit = Options().idle_limit;
  std::unique_ptr<Client> client(new Client(std::move(fixed)));
  Error err = client->Refresh();
  if (!err.ok()) return err;
  return client;
}

// A batch records one duration but one outcome per command: 3 commands add one observation and
// three counts. Without a registry the clock is not read.
std::vector<Result<Reply>> Client::Run(std::span<const Command> commands) {
  if (!metrics_->on()) return runner_->Run(commands);
  const absl::Time start = absl::Now();
  std::vector<Result<Reply>> results = runner_->Run(commands);
  metrics_->Took(internal::ClientMetrics::Kind::kRun, absl::Now() - start);
  for (const Result<Reply>& r : results) {
    metrics_->Answered(internal::ClientMetrics::Kind::kRun,
                       internal::ClientMetrics::OutcomeOf(r));
  }
  return results;
}

Result<Reply> Client::Run(const Command& command) {
  // front() relies on the runner giving one result per command, so a span of one never yields an
  // empty vector.
  return std::move(Run(std::span<const Command>(&command, 1)).front());
}

void Client::Send(Command command, Callback done) {
  sender_->Send(std::move(command), std::move(done));
}

Error Client::Refresh() { return router_->Refresh(); }

std::vector<std::string> Client::Masters() const { return router_->Masters(); }

std::string Client::MasterOf(uint16_t slot) const { return router_->MasterOf(slot); }

}  // namespace tarsk::rediscluster
