// The client side of the control socket: command processes dial the node's
// socket, send one command per connection and wait for at most one reply.
//
// A client believes only a listener run by root, by its own user, or by a
// user it is told to trust (SO_PEERCRED): anyone may bind a path in a shared
// directory first, and would then be taken for the node.
//
// Thread-safety: every method may be called from any thread; calls are
// independent connections. OnError's callback runs on the calling thread of
// SendTimeout.
#ifndef TARSK_NODES_SOCK_CLIENT_H_
#define TARSK_NODES_SOCK_CLIENT_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"
#include "nodes/sock_conn.h"
#include "nodes/sock_message.h"
#include "nodes/sock_support.h"

namespace tarsk::nodes {

class SockClient {
 public:
  using ErrorFunc = std::function<void(const base::Error&)>;

  // `trusted_uids`: users whose listener is believed, besides root and this
  // process's effective user.
  explicit SockClient(std::string path, std::vector<uid_t> trusted_uids = {})
      : path_(std::move(path)), trusted_uids_(std::move(trusted_uids)) {}
  SockClient(const SockClient&) = delete;
  SockClient& operator=(const SockClient&) = delete;

  const std::string& Path() const { return path_; }

  // Whether a connection to the path succeeds (it is closed at once).
  bool IsListening() const;

  // Errors: "dial unix PATH: connect: ..." as the system says, with the
  // cause SocketAccessDenied() when this user may not open the socket;
  // "PATH is held by a process of another user (uid U, pid P), not by the
  // node" with the cause ListenerNotTrusted().
  base::Result<std::shared_ptr<Conn>> Dial() const;
  // Dial that gives up connecting after `timeout` (zero or less: no limit).
  base::Result<std::shared_ptr<Conn>> DialTimeout(absl::Duration timeout) const;

  // Who listens at the path (its credentials), whether believed or not.
  base::Result<ucred> Listener() const;

  // Sends `command` and waits for one reply: for at most `timeout`, or without
  // a limit when it is zero or less. A connection error is returned as is;
  // "waiting for reply timeout" when no reply came (deadline passed, peer
  // closed, read failed).
  base::Result<Command> SendTimeout(const Command& command, absl::Duration timeout) const;
  base::Result<Command> Send(const Command& command) const {
    return SendTimeout(command, absl::ZeroDuration());
  }

  // Called with undecodable or over-long replies.
  void OnError(ErrorFunc callback) { on_error_.Set(std::move(callback)); }

 private:
  bool Trusted(uid_t uid) const;

  const std::string path_;
  const std::vector<uid_t> trusted_uids_;
  sock_support::ErrorSink on_error_;
};

const base::Error& SocketAccessDenied();
const base::Error& ListenerNotTrusted();

}  // namespace tarsk::nodes

#endif  // TARSK_NODES_SOCK_CLIENT_H_
