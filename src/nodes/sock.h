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
// Load: whatever its clients do, a listening Sock runs on the Listen thread
// and kSockHandlerThreads handler threads of its own (not registry tasks),
// serves at most SockOptions::max_conns connections, closes those idle for
// SockOptions::idle_timeout and gives up on a reply its client does not take
// within 5 seconds. A failing handler, thread or allocation ends a
// connection, never the process.
//
// Thread-safety: every method may be called from any thread. Listen runs at
// most once at a time per Sock. Command callbacks run on the handler threads
// without any lock of the Sock held; they may call Close. Commands of one
// connection are handled one at a time in arrival order; commands of different
// connections may be handled at once. A callback that throws has its
// connection closed (its queued commands are dropped) and the exception
// reported to OnError, which runs on the Listen thread, a handler thread or,
// for Send, the caller's.
#ifndef TARSK_NODES_SOCK_H_
#define TARSK_NODES_SOCK_H_

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/error.h"

namespace tarsk::nodes {

inline constexpr size_t kMaxSockMessageBytes = 1 << 20;
inline constexpr int kSockHandlerThreads = 4;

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
  // is an object or null; also for a NUL byte or nesting deeper than 32
  // levels.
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
  // Connections served at once (at least 1). A connection accepted while this
  // many are open is closed at once; the first refusal of a burst prints
  // "[NODE]control socket: more than <max_conns> connections open, refusing
  // new ones", where a burst lasts until 10 seconds pass without a refusal.
  int max_conns = 64;
  // A connection that sent no bytes and had no command running for this long
  // is closed.
  absl::Duration idle_timeout = absl::Seconds(60);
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
  // Called with undecodable or over-long messages, refused peers, handlers
  // that threw, and the first of a run of accept failures for want of
  // descriptors or memory.
  void OnError(ErrorFunc callback);

 private:
  // One served connection; defined in sock.cc.
  struct ConnState;
  // What the Listen thread keeps while it serves; defined in sock.cc.
  struct Loop;

  struct AtPathTag {};
  Sock(AtPathTag, std::string path, SockOptions options);

  base::Error OpenListenerLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Removes the socket file when it is still the one this Sock created.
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
  void ReadConn(const std::shared_ptr<ConnState>& state);
  // Ends the connection and drops its queued commands.
  void FailConn(ConnState& state);
  // Drops connections that ended, failed or stayed idle.
  void SweepConns(Loop& loop);
  // Makes the Listen thread look at the connections again.
  void Wake();

  // The handler threads.
  base::Error StartHandlers(std::vector<std::thread>* threads);
  void StopHandlers(std::vector<std::thread>* threads);
  void RunHandlers();
  bool HasWorkLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(work_mu_);
  // Runs the callbacks for `command`; what they throw comes back as the error.
  base::Error HandleCommand(const Command& command);
  // Hands a connection with queued commands to the handler threads.
  void Schedule(const std::shared_ptr<ConnState>& state);

  // Never throws, whatever the callback does.
  void ReportError(const base::Error& error) const;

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
  ErrorFunc on_error_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, HandlerFunc> callbacks_ ABSL_GUARDED_BY(mu_);

  // The handler threads' queue. Never held together with mu_ or a
  // connection's lock.
  absl::Mutex work_mu_;
  // Connections with commands to run, each listed at most once, and only while
  // no handler thread runs one of its commands, so a connection's commands run
  // in order.
  std::deque<std::shared_ptr<ConnState>> ready_ ABSL_GUARDED_BY(work_mu_);
  bool handlers_stop_ ABSL_GUARDED_BY(work_mu_) = false;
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
