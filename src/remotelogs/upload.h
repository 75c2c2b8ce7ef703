// The upload loop: once a minute (every 10 s in development builds) takes every
// queued node log record, drops repeated messages and sends the rest to the
// control plane in one createNodeLogs call.
//
// Records need the node's numeric id: a record without one gets
// configs::CurrentNodeId(), and is dropped while that is still unknown. A
// message equal (same serverId and description, whatever the tag or level) to
// one of the last five accepted in the same upload is dropped. Nothing is sent
// while the node is quitting; a failed upload loses its records.
//
// Thread-safety: UploadLogs runs on the loop's thread; the drain function is
// called from there.
#ifndef TARSK_REMOTELOGS_UPLOAD_H_
#define TARSK_REMOTELOGS_UPLOAD_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"
#include "goman/goman.h"
#include "rpc/shared_rpc.h"

namespace pb {
class NodeLog;
}  // namespace pb

namespace tarsk::remotelogs {

// What the uploader needs from the node log queue: take, without waiting and in
// queue order, the records queued now, at most `max`.
using DrainFn = std::function<std::vector<pb::NodeLog>(size_t max)>;

// Records taken per upload; the node log queue never holds more.
inline constexpr size_t kUploadBatchMax = 64;
// Accepted messages a new one is compared with.
inline constexpr size_t kDuplicateWindow = 5;

// The node log queue as a DrainFn: its records, converted to the wire message.
std::vector<pb::NodeLog> DrainNodeLogQueue(size_t max);

// 60 s; 10 s when consts::IsTesting.
absl::Duration DefaultUploadInterval();

// One upload. No call when nothing is left to send or the node is quitting.
// Errors: the client's, or the call's.
base::Error UploadLogs(const DrainFn& drain, const rpc::ClientProvider& client);

struct UploadLoopOptions {
  DrainFn drain;
  rpc::ClientProvider client;                      // empty: rpc::SharedRPC
  absl::Duration interval = absl::ZeroDuration();  // zero: DefaultUploadInterval()
};

// Starts the loop as a registered task (node process only; elsewhere nothing
// starts). Each tick runs UploadLogs under the tracker "UPLOAD_REMOTE_LOGS" and
// prints a failure to the console as "[LOG]upload logs failed: ...". The loop
// ends when the returned signal is stopped.
std::shared_ptr<goman::StopSignal> StartUploadLoop(UploadLoopOptions options);

// The node's own loop: the node log queue to the shared control-plane client.
std::shared_ptr<goman::StopSignal> StartNodeLogUpload();

}  // namespace tarsk::remotelogs

#endif  // TARSK_REMOTELOGS_UPLOAD_H_
