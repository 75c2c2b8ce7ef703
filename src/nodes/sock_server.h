// The listening side of the control socket: serves the commands of local
// command processes to callbacks of the node.
//
// Access: the socket file is created with mode 0600, and a SockServer serves
// only peers running as its own effective user or as root (SO_PEERCRED); other
// peers are disconnected without a reply.
//
// A message longer than kMaxSockMessageBytes is reported to the OnError
// callback and ends the reading of its connection.
//
// Load: whatever its clients do, a SockServer runs on the Listen thread and
// kSockHandlerThreads handler threads of its own (not registry tasks), serves
// at most SockOptions::max_conns connections, closes those idle for
// SockOptions::idle_timeout and gives up on a reply its client does not take
// within 5 seconds. A failing handler, thread or allocation ends a
// connection, never the process.
//
// Thread-safety: every method may be called from any thread. Listen runs at
// most once at a time per SockServer. Command callbacks run on the handler
// threads without any lock of the server held; they may call Close. Commands
// of one connection are handled one at a time in arrival order; commands of
// different connections may be handled at once. A callback that throws has
// its connection closed (its queued commands are dropped) and the exception
// reported to OnError, which runs on the Listen thread or a handler thread.
#ifndef TARSK_NODES_SOCK_SERVER_H_
#define TARSK_NODES_SOCK_SERVER_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/error.h"
#include "nodes/sock_handlers.h"
#include "nodes/sock_message.h"
#include "nodes/sock_support.h"

namespace tarsk::nodes {

inline constexpr int kSockHandlerThreads = 4;

struct SockOptions {
  // How often a listening Sock checks that its socket file still exists.
  absl::Duration repair_interval = absl::Seconds(5);
  // Connections served at once (at least 1). A connection accepted while this
  // many are open is closed at once; the first refusal of a burst prints
  // "[NODE]control socket: more than <max_conns> connections open, refusing
  // new ones", where a burst lasts until 10 seconds pass without a refusal.
  int max_conns = 64;
  // A connection that sent no bytes and had no command running for this long
  // is closed.
  absl::Duration idle_timeout = absl::Seconds(60);
  // Client side: users whose listener a command believes, besides root and
  // the command's own user (the owner of the node's root, say).
  std::vector<uid_t> trusted_uids;
};

class SockServer {
 public:
  using CommandFunc = std::function<void(const Command&)>;
  using HandlerFunc = std::function<void(const nlohmann::json& params)>;
  using ErrorFunc = std::function<void(const base::Error&)>;

  SockServer(std::string path, SockOptions options);
  // Closes the server and waits for a running Listen to return, so it must not
  // be destroyed from one of its own callbacks.
  ~SockServer();
  SockServer(const SockServer&) = delete;
  SockServer& operator=(const SockServer&) = delete;

  // Serves until Close; blocks. Fails with "bind: address already in use" when
  // something answers at the path; removes a stale non-directory file there;
  // fails when the handler threads cannot be started. Re-creates the listener
  // after an accept failure or after the socket file was deleted (checked
  // every repair_interval), except that running out of descriptors or memory
  // only pauses accepting for about 100 ms. Returns without error once closed.
  // Before returning, ends every connection and waits for the commands being
  // handled; commands still queued are dropped.
  base::Error Listen();

  // Stops a Listen and removes the socket file it created. Connections stop
  // being read: commands being handled finish and may still reply. A later
  // Listen serves again. Never fails.
  base::Error Close();

  // Called for every received command, before the handler for its code.
  void OnCommand(CommandFunc callback);
  // Called with the params of received commands whose code is `code`.
  void On(const std::string& code, HandlerFunc handler);
  // Called with undecodable or over-long messages, refused peers, handlers
  // that threw, and the first of a run of accept failures for want of
  // descriptors or memory.
  void OnError(ErrorFunc callback);

 private:
  // What the Listen thread keeps while it serves; defined in sock_server.cc.
  struct Loop;

  base::Error OpenListenerLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Removes the socket file when it is still the one this server created.
  void UnlinkOwnFileLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void DropListenerLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void RequestListenerCloseLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // The Listen thread: an event loop over the listener, the wake descriptor
  // and the connections. Returns once closed, or an error that ends Listen;
  // leaves the connections still open in `loop`.
  base::Error ServeLoop(Loop& loop);
  // One turn of the loop; true when Listen has to return `*result`.
  bool ServeOnce(Loop& loop, base::Error* result);
  // Accepts what is waiting; true when the listener has to be re-created.
  bool AcceptConns(Loop& loop, int listen_fd);
  void Refuse(Loop& loop, int fd);
  void ReadConn(const std::shared_ptr<SockConnState>& state);
  // Drops connections that ended, failed or stayed idle.
  void SweepConns(Loop& loop);
  // Makes the Listen thread look at the connections again.
  void Wake();

  // Runs the callbacks for `command`; what they throw comes back as the error.
  base::Error HandleCommand(const Command& command);

  // Never throws, whatever the callback does.
  void ReportError(const base::Error& error) const { on_error_.Report(error); }

  const std::string path_;
  const SockOptions options_;

  mutable absl::Mutex mu_;
  int listen_fd_ ABSL_GUARDED_BY(mu_) = -1;
  dev_t listen_dev_ ABSL_GUARDED_BY(mu_) = 0;
  ino_t listen_ino_ ABSL_GUARDED_BY(mu_) = 0;
  // Wakes the Listen thread; valid while Listen runs.
  int wake_fd_ ABSL_GUARDED_BY(mu_) = -1;
  bool close_requested_ ABSL_GUARDED_BY(mu_) = false;
  bool is_closed_ ABSL_GUARDED_BY(mu_) = false;
  int listens_running_ ABSL_GUARDED_BY(mu_) = 0;
  CommandFunc on_command_ ABSL_GUARDED_BY(mu_);
  sock_support::ErrorSink on_error_;
  std::map<std::string, HandlerFunc> callbacks_ ABSL_GUARDED_BY(mu_);

  // Started and stopped by Listen. Its lock is never held together with mu_.
  SockHandlerPool handlers_;
};

}  // namespace tarsk::nodes

#endif  // TARSK_NODES_SOCK_SERVER_H_
