// Watching a node process come up, for the commands that start one (`start`,
// `restart`, `daemon`): they report success only once the node serves, and
// when it ends first they say why, from what it wrote to the run log.
//
// Thread-safety: stateless functions.
#ifndef TARSK_NODES_START_WATCH_H_
#define TARSK_NODES_START_WATCH_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "absl/time/time.h"

namespace tarsk::nodes {

class Sock;

enum class StartOutcome {
  kServing,        // the node answers on its socket and serves the index
  kEnded,          // the process ended first
  kStillStarting,  // neither within the limit
};

// The process holding the node lock on `root` (see LockRoot in node.h), or 0
// when none holds it or the holder cannot be told.
int64_t RootHolder(const std::string& root);

// Polls until the node `pid` answers the "nodeInfo" command on `sock` with
// the state "serving", `ended()` says the process is gone, or `limit` passes.
StartOutcome WatchStart(Sock& sock, pid_t pid, const std::function<bool()>& ended,
                        absl::Duration limit);

// The size of <root>/logs/run.log now (0 when it is missing), so that what a
// node logs later can be told from what came before.
uint64_t RunLogSize(const std::string& root);

// The last line of the node itself ("[NODE]...") logged to <root>/logs/run.log
// after `offset`, other than the routine "starting ...", without its time; ""
// when there is none.
std::string EndReason(const std::string& root, uint64_t offset);

}  // namespace tarsk::nodes

#endif  // TARSK_NODES_START_WATCH_H_
