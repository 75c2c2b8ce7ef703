// The local control socket: a Unix-domain stream socket over which command
// processes ask a running node for its pid, tell it to stop, and read
// diagnostics.
//
// Wire format: each message is one Command encoded as compact JSON with "code"
// first and "params" second ("params": null when there are none), followed by
// one newline byte. A client opens one connection per request, writes it, reads
// at most one reply and closes the connection.
//
// Access: the socket file is created with mode 0600, and a listening Sock serves
// only peers running as its own effective user or as root (SO_PEERCRED); other
// peers are disconnected without a reply.
//
// Messages are limited to kMaxSockMessageBytes (newline excluded); a longer one
// is reported to the OnError callback and ends the reading of its connection.
//
// Thread-safety: every method may be called from any thread. Listen runs at
// most once at a time per Sock. Callbacks run on connection threads, several at
// once, without any lock of the Sock held; they may call Close.
#ifndef TARSK_NODES_SOCK_H_
#define TARSK_NODES_SOCK_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/error.h"

namespace tarsk::nodes {

inline constexpr size_t kMaxSockMessageBytes = 1 << 20;

// One connection. The descriptor is closed when the last owner releases it, so
// Close may race with a reader or writer on another thread without the
// descriptor number being reused under them.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }

  // Writes all of `bytes`; concurrent writes do not interleave. On a
  // non-blocking descriptor, waits for the peer to make room, but gives up
  // with "write: reply not taken within 5s" when all of it is not sent by then.
  base::Error Write(std::string_view bytes);

  // Ends both directions: blocked and later reads return end of stream.
  // Idempotent.
  void Close();

  // Ends reading only; replies can still be written.
  void CloseRead();

 private:
  const int fd_;
  absl::Mutex write_mu_;
};

// The only message type, in both directions.
struct Command {
  std::string Code;
  nlohmann::json Params;       // an object, or null
  std::shared_ptr<Conn> conn;  // set on received commands; never encoded

  // The wire form without the newline. Never fails: text that is not valid
  // UTF-8 is replaced.
  std::string Encode() const;

  // Parses one message (without its newline). Fails unless the text is a JSON
  // object whose "code", if present, is text and whose "params", if present,
  // is an object or null.
  static base::Result<Command> Decode(std::string_view line);

  // Writes `reply` to the connection this command came on; does nothing (and
  // succeeds) for a command without a connection.
  base::Error Reply(const Command& reply) const;
  // Reply with code "ok" and no params.
  base::Error ReplyOk() const;
};

struct SockOptions {
  // How often a listening Sock checks that its socket file still exists.
  absl::Duration repair_interval = absl::Seconds(5);
};

class Sock {
 public:
  using CommandFunc = std::function<void(const Command&)>;
  using HandlerFunc = std::function<void(const nlohmann::json& params)>;
  using ErrorFunc = std::function<void(const base::Error&)>;

  // "$TMPDIR/<name>.sock", with "/tmp" for an unset or empty TMPDIR.
  static std::string PathFor(std::string_view name);

  // The endpoint for `name`; the path is computed here, once.
  explicit Sock(std::string_view name, SockOptions options = {});
  // The endpoint at an explicit `path`.
  static std::unique_ptr<Sock> AtPath(std::string path, SockOptions options = {});

  // Closes the Sock and waits for a running Listen to return, so it must not be
  // destroyed from one of its own callbacks.
  ~Sock();
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  const std::string& Path() const { return path_; }

  // Serves until Close; blocks. Fails with "bind: address already in use" when
  // something answers at the path; removes a stale non-directory file there;
  // re-creates the listener after an accept failure or after the socket file
  // was deleted (checked every repair_interval). Returns without error once
  // closed. Before returning, ends every connection and waits for its task.
  base::Error Listen();

  // Stops a Listen and removes the socket file it created. Connections stop
  // being read: commands being handled finish and may still reply. A later
  // Listen serves again. Never fails.
  base::Error Close();

  // Whether a connection to the path succeeds (it is closed at once).
  bool IsListening() const;

  base::Result<std::shared_ptr<Conn>> Dial() const;
  // Dial that gives up connecting after `timeout` (zero or less: no limit).
  base::Result<std::shared_ptr<Conn>> DialTimeout(absl::Duration timeout) const;

  // Sends `command` and waits for one reply: for at most `timeout`, or without
  // a limit when it is zero or less. A connection error is returned as is;
  // "waiting for reply timeout" when no reply came (deadline passed, peer
  // closed, read failed).
  base::Result<Command> SendTimeout(const Command& command, absl::Duration timeout) const;
  base::Result<Command> Send(const Command& command) const {
    return SendTimeout(command, absl::ZeroDuration());
  }

  // Called for every received command, before the handler for its code.
  void OnCommand(CommandFunc callback);
  // Called with the params of received commands whose code is `code`.
  void On(const std::string& code, HandlerFunc handler);
  // Called with undecodable or over-long messages and refused peers.
  void OnError(ErrorFunc callback);

 private:
  struct ConnTask {
    std::shared_ptr<Conn> conn;
    std::thread thread;
    bool done = false;
  };

  struct AtPathTag {};
  Sock(AtPathTag, std::string path, SockOptions options);

  base::Error OpenListenerLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Removes the socket file when it is still the one this Sock created.
  void UnlinkOwnFileLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void DropListenerLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void RequestListenerCloseLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  base::Error AcceptLoop();
  void StartConnTask(int fd);
  void ServeConn(const std::shared_ptr<Conn>& conn);
  void ReapConnTasks(bool all);
  void ReportError(const base::Error& error) const;

  const std::string path_;
  const SockOptions options_;

  mutable absl::Mutex mu_;
  int listen_fd_ ABSL_GUARDED_BY(mu_) = -1;
  dev_t listen_dev_ ABSL_GUARDED_BY(mu_) = 0;
  ino_t listen_ino_ ABSL_GUARDED_BY(mu_) = 0;
  // Wakes the accept loop; valid while Listen runs.
  int wake_fd_ ABSL_GUARDED_BY(mu_) = -1;
  bool close_requested_ ABSL_GUARDED_BY(mu_) = false;
  bool is_closed_ ABSL_GUARDED_BY(mu_) = false;
  int listens_running_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t next_conn_id_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, ConnTask> conns_ ABSL_GUARDED_BY(mu_);
  CommandFunc on_command_ ABSL_GUARDED_BY(mu_);
  ErrorFunc on_error_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, HandlerFunc> callbacks_ ABSL_GUARDED_BY(mu_);
};

// Splits a byte stream into messages at newline bytes. Pure; used by both
// sides of the socket and exposed for tests and fuzzing.
class MessageSplitter {
 public:
  // Appends `bytes` and hands every message completed by them to `on_message`
  // (without its newline), in order. Returns false, and keeps nothing, once
  // an unterminated message has grown past kMaxSockMessageBytes: the stream
  // cannot be resynchronised and must be dropped.
  bool Append(std::string_view bytes, const std::function<void(std::string_view)>& on_message);
  // Bytes of the unterminated message held so far.
  size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no newline
};

// Reads messages from `conn` until a read fails, end of stream, `deadline`
// passes (absl::InfiniteFuture(): never) or a message exceeds
// kMaxSockMessageBytes. Each complete message is decoded and handed to
// `deliver` with `conn` attached, in order; decoding errors go to `on_error`
// (may be empty) and the message is skipped. Unterminated bytes at the end are
// discarded. Exposed for tests.
void ReadCommands(const std::shared_ptr<Conn>& conn, absl::Time deadline,
                  const std::function<void(Command)>& deliver,
                  const std::function<void(const base::Error&)>& on_error);

}  // namespace tarsk::nodes

#endif  // TARSK_NODES_SOCK_H_
