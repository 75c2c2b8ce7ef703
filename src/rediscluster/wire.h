// The wire layer of the cluster client: hiredis contexts and replies, the
// protocol's framing, and the reading of pipelined replies off a socket.
// Internal to rediscluster; hiredis stays out of the public header.
//
// Thread-safety: a Context or ReplyStream is used by one thread at a time;
// the free functions keep no state.
#ifndef TARSK_REDISCLUSTER_WIRE_H_
#define TARSK_REDISCLUSTER_WIRE_H_

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"
#include "rediscluster/client.h"

namespace tarsk::rediscluster::internal {

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RawReply = std::unique_ptr<redisReply, ReplyFree>;

// Blocks SIGPIPE on the calling thread, once for the thread's life: hiredis
// writes with write(2), and a write to a peer that went away must show up as
// an error value, not end the process.
void BlockSigpipe();

// A connection to `address` ("host:port"), authenticated with the options'
// password, whose connect and every read and write are bounded by
// options.timeout.
base::Result<Context> Dial(const std::string& address, const Options& options);

// The reason a connection failed, in words ("timed out", "connection closed
// by the server", ...).
std::string ContextError(const redisContext* c);

// An owned copy of `r`.
Reply Convert(const redisReply* r);

// Appends a command to the context's output buffer.
void Append(redisContext* c, const std::vector<std::string>& args);
// Writes everything appended so far. False when the connection failed.
bool Flush(redisContext* c);
// Whether an idle connection may be used: false once the server closed or
// reset it, or when it holds what nobody asked for. Never waits.
bool Usable(const redisContext* c);

// The next reply; an error when the connection failed or timed out.
base::Result<RawReply> ReadReply(redisContext* c);
// One command and its reply on a connection of the caller's own.
base::Result<RawReply> Call(redisContext* c, const std::vector<std::string>& args);

// The command in the protocol's own form, as hiredis writes it.
std::string Format(const std::vector<std::string>& args);
// Writes all of `data` to `fd`; false on an error or the send timeout.
bool WriteAll(int fd, std::string_view data);

// The replies arriving on a connection's socket, parsed one at a time.
class ReplyStream {
 public:
  enum class Next {
    kReply,  // one reply, in *out
    kQuiet,  // no whole reply by the deadline
    kEnd,    // closed, failed, or sent what is not the protocol
  };

  ReplyStream(int fd, size_t buffer_bytes);
  // The next reply, when it is whole by `deadline`: a reply already
  // received is returned however late, but nothing is read past the
  // deadline, so bytes that keep coming cannot hold off kQuiet.
  Next Read(RawReply* out, absl::Time deadline);

 private:
  struct ReaderFree {
    void operator()(redisReader* r) const { redisReaderFree(r); }
  };
  const int fd_;
  std::unique_ptr<redisReader, ReaderFree> reader_;
  std::vector<char> buffer_;
};

}  // namespace tarsk::rediscluster::internal

#endif  // TARSK_REDISCLUSTER_WIRE_H_
