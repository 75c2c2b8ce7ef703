// The local control socket: a Unix-domain stream socket over which command
// processes ask a running node for its pid, tell it to stop, and read
// diagnostics.
//
// A Sock is the endpoint at one path: the node listens on it (SockServer) and
// command processes send to it (SockClient). The wire format is in
// sock_message.h, access, load and the threads of a listening Sock in
// sock_server.h.
//
// Thread-safety: every method may be called from any thread; see SockServer
// and SockClient for where callbacks run. OnError's callback also runs, for
// Send, on the caller's thread.
#ifndef TARSK_NODES_SOCK_H_
#define TARSK_NODES_SOCK_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "absl/time/time.h"
#include "base/error.h"
#include "nodes/sock_client.h"
#include "nodes/sock_conn.h"
#include "nodes/sock_message.h"
#include "nodes/sock_server.h"

namespace tarsk::nodes {

class Sock {
 public:
  using CommandFunc = SockServer::CommandFunc;
  using HandlerFunc = SockServer::HandlerFunc;
  using ErrorFunc = SockServer::ErrorFunc;

  // "$TMPDIR/<name>.sock", with "/tmp" for an unset or empty TMPDIR.
  static std::string PathFor(std::string_view name);

  // The endpoint for `name`; the path is computed here, once.
  explicit Sock(std::string_view name, SockOptions options = {});
  // The endpoint at an explicit `path`.
  static std::unique_ptr<Sock> AtPath(std::string path, SockOptions options = {});

  // Closes the Sock and waits for a running Listen to return, so it must not be
  // destroyed from one of its own callbacks.
  ~Sock() = default;
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  const std::string& Path() const { return client_.Path(); }

  // See SockServer.
  base::Error Listen() { return server_.Listen(); }
  base::Error Close() { return server_.Close(); }
  void OnCommand(CommandFunc callback) { server_.OnCommand(std::move(callback)); }
  void On(const std::string& code, HandlerFunc handler) { server_.On(code, std::move(handler)); }

  // See SockClient.
  bool IsListening() const { return client_.IsListening(); }
  base::Result<std::shared_ptr<Conn>> Dial() const { return client_.Dial(); }
  base::Result<std::shared_ptr<Conn>> DialTimeout(absl::Duration timeout) const {
    return client_.DialTimeout(timeout);
  }
  base::Result<Command> SendTimeout(const Command& command, absl::Duration timeout) const {
    return client_.SendTimeout(command, timeout);
  }
  base::Result<Command> Send(const Command& command) const { return client_.Send(command); }

  // Called with undecodable or over-long messages on either side, refused
  // peers, handlers that threw, and the first of a run of accept failures for
  // want of descriptors or memory.
  void OnError(ErrorFunc callback);

 private:
  struct AtPathTag {};
  Sock(AtPathTag, std::string path, SockOptions options);

  SockClient client_;
  // Declared last: destroyed first, so a running Listen ends while the rest
  // is still whole.
  SockServer server_;
};

}  // namespace tarsk::nodes

#endif  // TARSK_NODES_SOCK_H_
