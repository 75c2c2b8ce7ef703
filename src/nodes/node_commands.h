// The node's side of the control socket: the command handler that answers
// command processes, and the start of the node's listener.
//
// Commands (matched exactly; any other code gets no reply):
//   "pid"      -> "pid"  {"pid": process id}
//   "info"     -> "info" {"pid", "version", "path": absolute executable path}
//   "stop"     -> "ok", then raises "quit", waits stop_delay and exits with 0,
//                 unless the node is already ending (see Shutdown in node.h)
//   "gc"       -> ""     {"pauseMS": 0, "costMS": ms spent returning free heap to the system}
//   "goman"    -> ""     {"total": live threads (>= 1), "result": [{"pos", "count"}]}
//   "trackers" -> ""     {"labels": label -> mean ms}
//   "nodeInfo" -> "nodeInfo" {see NodeInfo in node_info.h}
//   "explain"  -> "explain" {see services/explain.h}, or "error" {"error": text};
//                 the request's params are {"hash", "nodeId", "group"}
//
// Thread-safety: the handler may run on several connections at once.
#ifndef TARSK_NODES_NODE_COMMANDS_H_
#define TARSK_NODES_NODE_COMMANDS_H_

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"
#include "nodes/sock.h"

namespace tarsk::nodes {

class Shutdown;

struct NodeCommandOptions {
  // Ends the process after "stop"; nullptr: the process's own
  // (ProcessShutdown in node.h), which exits without running static
  // destructors since detached tasks still run at that point.
  Shutdown* shutdown = nullptr;
  absl::Duration stop_delay = absl::Milliseconds(100);
};

// One row of the command table: the code a request carries and what answers it.
struct NodeCommand {
  std::string_view code;
  std::function<void(const Command& command, const NodeCommandOptions& options)> run;
};
// Every command the node answers, in the order of the list above.
const std::vector<NodeCommand>& NodeCommands();

// A handler for Sock::OnCommand.
Sock::CommandFunc NodeCommandHandler(NodeCommandOptions options = {});

// Starts the node's control-socket listener. When something already answers
// at the socket's path, asks it for its pid and fails with
// "error: the process is already running, pid: " + pid, or without the pid
// part when that request fails. Otherwise runs `sock`->Listen with `handler`
// as its OnCommand callback in a registry task (goman::New: nothing starts
// unless consts::IsMain), which prints "[NODE]" + the error if Listen fails,
// and registers on "quit", under `owner`, a callback that prints
// "[NODE]quit unix sock" and closes the socket, and on "terminated" one that
// closes it silently. The task keeps `sock` alive
// until Listen returns; the "quit" callback does not keep it alive.
base::Error ListenSock(const std::shared_ptr<Sock>& sock, const void* owner,
                       Sock::CommandFunc handler);

// Tasks and threads alive in this process, from /proc/self/status; at least 1.
int LiveThreadCount();

}  // namespace tarsk::nodes

#endif  // TARSK_NODES_NODE_COMMANDS_H_
