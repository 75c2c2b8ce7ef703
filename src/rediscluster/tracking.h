// Key tracking of the cluster client: the master reports changes to keys
// read through a connection to a second connection of the client's own,
// subscribed to the reports (see Options::invalidated).
//
// Thread-safety: ReadReports runs on one thread per reporting connection.
#ifndef TARSK_REDISCLUSTER_TRACKING_H_
#define TARSK_REDISCLUSTER_TRACKING_H_

#include <string>

#include "absl/functional/function_ref.h"
#include "base/error.h"
#include "rediscluster/client.h"
#include "rediscluster/client_metrics.h"
#include "rediscluster/wire.h"

namespace tarsk::rediscluster::internal {

// The master answered a step of StartTracking with an error (an older
// server, a user without the right): its reads go untracked.
const base::Error& TrackingRefused();

// Has the master at `address` report changes to keys read through `reads`
// on a new connection, which it returns, subscribed to the reports.
base::Result<Context> StartTracking(const std::string& address, const Options& options,
                                    redisContext* reads);

// Passes the reports arriving on `tracker` to options.invalidated (and a
// flushed database to options.reset) until the connection ends, fails, or
// stays silent though pinged, or `given_up()` says its reads ended.
void ReadReports(redisContext* tracker, const Options& options, ClientMetrics& metrics,
                 absl::FunctionRef<bool()> given_up);

}  // namespace tarsk::rediscluster::internal

#endif  // TARSK_REDISCLUSTER_TRACKING_H_
