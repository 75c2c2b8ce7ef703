/*
 * Speaks the Redis protocol over a socket in two ways. Dial opens a hiredis context, bounds its
 * waits and authenticates it; Call then runs one command at a time through Append, Flush and
 * ReadReply, with failures worded by ContextError. Pipelined traffic goes around the context's
 * buffers: Format makes the bytes, WriteAll puts them on the descriptor, and a ReplyStream parses
 * the answers with a reader of its own. Bytes taken by one parser are never seen by the other, so
 * a socket needs a single reading side at a time.
 */
#include "rediscluster/wire.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/write_all.h"
#include "iputils/iputils.h"
#include "rediscluster/text.h"

namespace tarsk::rediscluster::internal {

using base::Error;
using base::Result;

namespace {

// "host:port" or "[v6]:port", the form every address of this client has.
Result<iputils::HostPort> ParseAddress(std::string_view address) {
  std::optional<iputils::HostPort> hp = iputils::SplitHostPort(address);
  if (!hp.has_value()) return Error::New("not host:port");
  return std::move(*hp);
}

// A command's arguments as hiredis takes them; valid while `args` lives.
struct Argv {
  // Stores pointers into the strings, not copies; the separate lengths let an argument hold NUL
  // bytes.
  explicit Argv(const std::vector<std::string>& args) {
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
  }
  int count() const { return static_cast<int>(argv.size()); }

  std::vector<const char*> argv;
  std::vector<size_t> lens;
};

}  // namespace

// A mask change per command cost several system calls each, hence once per
// thread. A SIGPIPE aimed at such a thread stays pending and blocked, which
// is harmless; the process's disposition is left as it is.
void BlockSigpipe() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  blocked = true;
}

// A socket timeout surfaces from hiredis as EAGAIN's text, which reads like
// a bug rather than a slow node.
std::string ContextError(const redisContext* c) {
  // hiredis returns a null context only when it cannot allocate one, so null has to be answered
  // before any field is read.
  if (c == nullptr) return "out of memory";
  if (c->err == REDIS_ERR_IO && std::strcmp(c->errstr, std::strerror(EAGAIN)) == 0) {
    return "timed out";
  }
  if (c->err == REDIS_ERR_EOF) return "connection closed by the server";
  return c->errstr[0] != '\0' ? std::string(c->errstr) : "connection error";
}

// Strings are copied by length, so binary values survive, and arrays convert their elements by
// recursion. The result stays valid after `r` is freed.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    // Nil replies land here together with every type not named above.
    default:
      out.type = Reply::Type::kNil;
      break;
  }
  return out;
}

void Append(redisContext* c, const std::vector<std::string>& args) {
  Argv a(args);
  redisAppendCommandArgv(c, a.count(), a.argv.data(), a.lens.data());
}

// One redisBufferWrite may send only part of the buffer; it sets `done` once nothing is left.
bool Flush(redisContext* c) {
  int done = 0;
  while (!done) {
    if (redisBufferWrite(c, &done) != REDIS_OK) return false;
  }
  return true;
}

bool Usable(const redisContext* c) {
  if (c->err != 0) return false;
  char byte;
  const ssize_t n = ::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Only "would block" means open and idle: 0 is a closed peer, 1 is a byte nobody asked for, and
  // another errno is a broken socket. MSG_PEEK leaves such a byte unread.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// An error reply from the server counts as success here; callers must look at the reply's type.
Result<RawReply> ReadReply(redisContext* c) {
  void* raw = nullptr;
  if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) {
    return Error::New(ContextError(c));
  }
  return RawReply(static_cast<redisReply*>(raw));
}

// Replies come back in command order, so no earlier reply may be outstanding on `c`, or it would
// be returned as this command's.
Result<RawReply> Call(redisContext* c, const std::vector<std::string>& args) {
  Append(c, args);
  if (!Flush(c)) return Error::New(ContextError(c));
  return ReadReply(c);
}

Result<Context> Dial(const std::string& address, const Options& options) {
  Result<iputils::HostPort> hp = ParseAddress(address);
  if (!hp.ok()) return hp.error();
  const timeval tv = absl::ToTimeval(options.timeout);
  Context c(redisConnectWithTimeout(hp->host.c_str(), hp->port, tv));
  if (c == nullptr || c->err != 0) return Error::New(ContextError(c.get()));
  // The timeout given to the connect does not cover later traffic; this sets it for reads and
  // writes.
  if (redisSetTimeout(c.get(), tv) != REDIS_OK) return Error::New(ContextError(c.get()));
  // A password alone uses the two-word AUTH; once a user is set, the three-word form goes out,
  // even with an empty password.
  if (!options.password.empty() || !options.user.empty()) {
    Result<RawReply> auth =
        options.user.empty() ? Call(c.get(), {"AUTH", options.password})
                             : Call(c.get(), {"AUTH", options.user, options.password});
    if (!auth.ok()) return Error::Wrap("AUTH: ", auth.error());
    // A refused login arrives as an ordinary reply, so it needs a check apart from the
    // connection's. Returning here closes the connection through `c`.
    if ((*auth)->type == REDIS_REPLY_ERROR) {
      return Error::New(Cat({"AUTH: ", std::string_view((*auth)->str, (*auth)->len)}));
    }
  }
  return c;
}

// {"GET", "k"} becomes the 20 bytes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". hiredis allocates the
// buffer, so it is copied by length and given back with redisFreeCommand.
std::string Format(const std::vector<std::string>& args) {
  Argv a(args);
  char* formatted = nullptr;
  const int len = redisFormatCommandArgv(&formatted, a.count(), a.argv.data(), a.lens.data());
  if (len < 0) return "";
  std::string out(formatted, static_cast<size_t>(len));
  redisFreeCommand(formatted);
  return out;
}

bool WriteAll(int fd, std::string_view data) {
  // An error, or the send timeout (EAGAIN), fails it.
  return base::WriteAll(fd, data) == 0;
}

// The descriptor is borrowed: its owner must keep it open while the stream reads. `buffer_bytes`
// caps a single read, not a reply, since the reader gathers the pieces.
ReplyStream::ReplyStream(int fd, size_t buffer_bytes)
    : fd_(fd), reader_(redisReaderCreate()), buffer_(buffer_bytes) {}

ReplyStream::Next ReplyStream::Read(RawReply* out, absl::Time deadline) {
  if (reader_ == nullptr) return Next::kEnd;
  while (true) {
    void* raw = nullptr;
    // Parsing comes before waiting because one read may bring several replies. A partial reply
    // leaves `raw` null and its bytes in the reader, so a later call resumes it even after kQuiet.
    if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) return Next::kEnd;
    if (raw != nullptr) {
      out->reset(static_cast<redisReply*>(raw));
      return Next::kReply;
    }
    // Worked out anew each round, so interrupted waits and partial replies cannot stretch the
    // deadline.
    const absl::Duration left = deadline - absl::Now();
    if (left <= absl::ZeroDuration()) return Next::kQuiet;
    pollfd readable{.fd = fd_, .events = POLLIN, .revents = 0};
    const timespec wait = absl::ToTimespec(left);
    const int ready = ::ppoll(&readable, 1, &wait, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Next::kQuiet;
    // An error or a hang-up shows in the read below.
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Next::kQuiet;
    if (n <= 0 ||
        redisReaderFeed(reader_.get(), buffer_.data(), static_cast<size_t>(n)) != REDIS_OK) {
      return Next::kEnd;
    }
  }
}

}  // namespace tarsk::rediscluster::internal
