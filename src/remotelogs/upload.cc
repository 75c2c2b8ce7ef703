/*
 * Carries node log records from a drain function to the control plane on a timer.
 * StartNodeLogUpload names the node's queue as the source, and StartUploadLoop fills in the
 * default client and interval, then runs UploadLogs once per tick until the returned signal stops
 * it. UploadLogs first takes a batch out of the source, then fills in missing node ids, skips
 * close repeats and sends what is left in one call.
 */
#include "remotelogs/upload.h"

#include "remotelogs/remotelogs.h"

#include <xxhash.h>

#include <algorithm>
#include <deque>
#include <string>

#include "configs/index_node_config.h"
#include "metrics/metrics.h"
#include "conlog/conlog.h"
#include "consts/consts.h"
#include "pb/service_node_log.pb.h"
#include "rpc/rpc_client.h"
#include "trackers/trackers.h"

namespace tarsk::remotelogs {

absl::Duration DefaultUploadInterval() {
  return consts::IsTesting ? absl::Seconds(10) : absl::Seconds(60);
}

std::vector<pb::NodeLog> DrainNodeLogQueue(size_t max) {
  std::vector<pb::NodeLog> out;
  for (NodeLog& record : DrainUpTo(max)) {
    pb::NodeLog& log = out.emplace_back();
    log.set_role(std::move(record.role));
    log.set_tag(std::move(record.tag));
    log.set_description(std::move(record.description));
    log.set_level(std::move(record.level));
    log.set_nodeid(record.nodeId);
    log.set_createdat(record.createdAt);
  }
  return out;
}

base::Error UploadLogs(const DrainFn& drain, const rpc::ClientProvider& client) {
  if (!drain) return base::Error();  // no queue wired: nothing to send
  std::vector<pb::NodeLog> taken = drain(kUploadBatchMax);

  pb::CreateNodeLogsRequest request;
  std::deque<XXH64_hash_t> window;
  for (pb::NodeLog& record : taken) {
    // Ids start at 1, so a record logged before the id was known gets a second lookup here.
    if (record.nodeid() < 1) {
      int64_t node_id = configs::CurrentNodeId();
      if (node_id < 1) continue;
      record.set_nodeid(node_id);
    }
    std::string key = std::to_string(record.serverid()) + "_" + record.description();
    XXH64_hash_t hash = XXH64(key.data(), key.size(), 0);
    // Only accepted messages enter the window. In A, B, A the second A is skipped; in A, B, C, D,
    // E, F, A it is sent, because F pushed the first A out.
    if (std::find(window.begin(), window.end(), hash) != window.end()) continue;
    window.push_back(hash);
    if (window.size() > kDuplicateWindow) window.pop_front();
    *request.add_nodelogs() = std::move(record);
  }
  // Checked before the client is asked for, so an idle tick never needs a connection.
  if (request.nodelogs_size() == 0) return base::Error();

  base::Result<rpc::RPCClient*> rpc_client = client();
  if (!rpc_client.ok()) return rpc_client.error();
  if (consts::IsQuitting) return base::Error();

  pb::CreateNodeLogsResponse reply;
  auto context = (*rpc_client)->Context();
  base::Error err = (*rpc_client)->NodeLogRPC().CreateNodeLogs(context.get(), request, &reply);
  if (err.ok()) {
    static metrics::Counter& uploaded = metrics::Default().GetCounter(
        "tarsk_index_log_lines_uploaded_total", "Node log lines the control plane took");
    uploaded.Inc(static_cast<uint64_t>(request.nodelogs_size()));
  }
  return err;
}

std::shared_ptr<goman::StopSignal> StartUploadLoop(UploadLoopOptions options) {
  auto stop = std::make_shared<goman::StopSignal>();
  if (!options.client) options.client = rpc::SharedRPC;
  // The interval must be positive by the time the loop starts, since the catch-up below divides by
  // it.
  if (options.interval <= absl::ZeroDuration()) options.interval = DefaultUploadInterval();
  goman::New([stop, options = std::move(options)] {
    absl::Time next = absl::Now() + options.interval;
    // An overdue tick gives a negative wait, raised to zero so the upload runs at once. The first
    // upload comes one full interval after the start.
    while (!stop->WaitFor(std::max(next - absl::Now(), absl::ZeroDuration()))) {
      goman::Guard("log upload", [&] {
        trackers::Tracker tracker = trackers::Begin("UPLOAD_REMOTE_LOGS");
        base::Error err = UploadLogs(options.drain, options.client);
        tracker.End();
        if (!err.ok()) conlog::Println("LOG", "upload logs failed: " + err.message());
      });
      next += options.interval;
      // A slow upload delays the next one by at most one tick; missed ticks drop.
      absl::Time t = absl::Now();
      // With a 60 s interval, a tick due at 0 s that ends at 150 s has `next` at 60; 90 s late is
      // one whole interval, so `next` becomes 120. That tick runs at once and the following one is
      // due at 180, still on the original grid.
      if (t > next) {
        absl::Duration rem;
        next += options.interval * absl::IDivDuration(t - next, options.interval, &rem);
      }
    }
  });
  return stop;
}

std::shared_ptr<goman::StopSignal> StartNodeLogUpload() {
  UploadLoopOptions options;
  options.drain = DrainNodeLogQueue;
  return StartUploadLoop(std::move(options));
}

}  // namespace tarsk::remotelogs
