/*
 * Serves a Unix-domain socket with one poll loop on the thread that calls Listen, while a handler
 * pool runs the commands. Each turn rebuilds the poll set, moves bytes from ready connections into
 * per-connection queues, accepts newcomers and then sweeps out finished connections. Other threads
 * leave the descriptors open: they change state under mu_ and write to an eventfd that interrupts
 * the poll. A vanished socket file gets a new listener without disturbing open connections.
 * Shutdown order matters: listener, handler pool, connections, wake descriptor.
 */
#include "nodes/sock_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "conlog/conlog.h"
#include "nodes/sock_client.h"
#include "nodes/sock_support.h"

namespace tarsk::nodes {
namespace {

using base::Error;
using base::files::ErrnoText;
using sock_support::ExceptionText;
using sock_support::PollMillis;

constexpr mode_t kSocketMode = 0600;

// How long accepting rests when descriptors or memory run out.
constexpr absl::Duration kExhaustionPause = absl::Milliseconds(100);
// Refusals closer together than this are one burst, logged once.
constexpr absl::Duration kRefusalBurstGap = absl::Seconds(10);
constexpr int kAcceptBatch = 64;
constexpr size_t kReadChunkBytes = 16 * 1024;
// Read from one connection per turn of the loop, so the others get theirs.
constexpr size_t kReadBytesPerTurn = 64 * 1024;

// The refusal, or ok for a peer running as this process's user or as root.
Error CheckPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Error::New("refused a connection: peer credentials: " + ErrnoText(errno));
  }
  if (cred.uid == 0 || cred.uid == ::geteuid()) return Error();
  return Error::New("refused a connection from uid " + std::to_string(cred.uid));
}

}  // namespace

// Lives on Listen's stack and is touched by that thread alone, so it has no lock. The connection
// states it points to are shared with the handler pool and carry their own mutex.
struct SockServer::Loop {
  absl::Time next_check;
  absl::Time accept_paused_until = absl::InfinitePast();
  // Accepting failed for want of descriptors or memory and has not succeeded
  // since; reported once.
  bool accept_exhausted = false;
  std::optional<absl::Time> last_refusal;
  std::vector<std::shared_ptr<SockConnState>> conns;
  // Rebuilt every turn; kept to reuse their memory.
  std::vector<pollfd> pfds;    // listener, wake descriptor, then connections
  std::vector<size_t> polled;  // the index in conns of pfds[2 + i]
};

SockServer::SockServer(std::string path, SockOptions options)
    : path_(std::move(path)),
      options_(options),
      handlers_([this](const Command& command) { return HandleCommand(command); },
                [this](const Error& error) { ReportError(error); }, [this] { Wake(); }) {}

SockServer::~SockServer() {
  (void)Close();  // only asks the listener to stop
  absl::MutexLock lock(&mu_);
  mu_.Await(absl::Condition(
      +[](int* running) { return *running == 0; }, &listens_running_));
}

void SockServer::OnCommand(CommandFunc callback) {
  absl::MutexLock lock(&mu_);
  on_command_ = std::move(callback);
}

void SockServer::On(const std::string& code, HandlerFunc handler) {
  absl::MutexLock lock(&mu_);
  callbacks_[code] = std::move(handler);
}

void SockServer::OnError(ErrorFunc callback) { on_error_.Set(std::move(callback)); }

Error SockServer::Listen() {
  {
    absl::MutexLock lock(&mu_);
    if (listens_running_ > 0) return Error::New("bind: address already in use");
    ++listens_running_;
    // Reset here, so a Close from before this call does not count, while one arriving from now on
    // is noticed once the listener is open.
    is_closed_ = false;
  }
  auto finish = [this](Error err) {
    absl::MutexLock lock(&mu_);
    --listens_running_;
    return err;
  };

  // Probing comes before the unlink, because removing the file of a live listener would cut it off
  // from new clients.
  if (SockClient(path_).IsListening()) return finish(Error::New("bind: address already in use"));
  struct stat st;
  // bind fails on an existing path, so a leftover file has to go; lstat judges a symlink itself,
  // not its target.
  if (::lstat(path_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path_.c_str());

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    return finish(Error::New("listen unix " + path_ + ": eventfd: " + ErrnoText(errno)));
  }
  {
    absl::MutexLock lock(&mu_);
    wake_fd_ = wake;
    close_requested_ = false;
  }
  Error err = handlers_.Start(kSockHandlerThreads);
  if (!err.ok()) err = Error::New("listen unix " + path_ + ": " + err.message());
  bool serve = false;
  if (err.ok()) {
    absl::MutexLock lock(&mu_);
    err = OpenListenerLocked();
    // A Close that came while this Listen was starting wins.
    serve = err.ok() && !is_closed_;
  }
  Loop loop;
  if (serve) err = ServeLoop(loop);
  {
    absl::MutexLock lock(&mu_);
    DropListenerLocked();
  }
  // Commands being handled may still reply, so connections end only after.
  handlers_.Stop();
  for (const auto& state : loop.conns) state->conn->Close();
  loop.conns.clear();
  {
    absl::MutexLock lock(&mu_);
    ::close(wake_fd_);
    // With -1 a late Wake returns early instead of writing to a descriptor number that may have
    // been reused.
    wake_fd_ = -1;
  }
  return finish(err);
}

// Either records a listening descriptor with its file's identity or leaves nothing of its own
// behind. Each failure path builds the error first, since the cleanup calls may overwrite errno.
Error SockServer::OpenListenerLocked() {
  const std::string prefix = "listen unix " + path_ + ": ";
  sockaddr_un addr;
  if (!sock_support::MakeAddress(path_, &addr)) {
    return Error::New(prefix + "bind: " + ErrnoText(EINVAL));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::New(prefix + "socket: " + ErrnoText(errno));
  // Linux gives the file that bind creates the socket inode's mode, so the file
  // never exists with wider access; the chmod below covers other kernels.
  ::fchmod(fd, kSocketMode);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    Error err = Error::New(prefix + "bind: " + ErrnoText(errno));
    ::close(fd);
    return err;
  }
  struct stat st;
  if (::chmod(path_.c_str(), kSocketMode) != 0 || ::lstat(path_.c_str(), &st) != 0) {
    Error err = Error::New(prefix + "chmod: " + ErrnoText(errno));
    ::unlink(path_.c_str());
    ::close(fd);
    return err;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    Error err = Error::New(prefix + "listen: " + ErrnoText(errno));
    ::unlink(path_.c_str());
    ::close(fd);
    return err;
  }
  listen_fd_ = fd;
  // Device and inode identify this very file, so that a later unlink spares a file another process
  // put at the same path.
  listen_dev_ = st.st_dev;
  listen_ino_ = st.st_ino;
  return Error();
}

void SockServer::UnlinkOwnFileLocked() {
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == listen_dev_ && st.st_ino == listen_ino_) {
    ::unlink(path_.c_str());
  }
}

void SockServer::DropListenerLocked() {
  if (listen_fd_ < 0) return;
  UnlinkOwnFileLocked();
  ::close(listen_fd_);
  listen_fd_ = -1;
}

// Does nothing before the listener is open, where Listen checks is_closed_ itself, or when an
// earlier request is still pending. The descriptor is left to the Listen thread, which may be
// polling it.
void SockServer::RequestListenerCloseLocked() {
  if (listen_fd_ < 0 || close_requested_) return;
  // Removed here rather than by the Listen thread so the file is gone when Close returns.
  UnlinkOwnFileLocked();
  close_requested_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

void SockServer::Wake() {
  // Holding mu_ across the write keeps Listen from closing the descriptor between the check and
  // the write.
  absl::MutexLock lock(&mu_);
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

Error SockServer::Close() {
  absl::MutexLock lock(&mu_);
  is_closed_ = true;
  RequestListenerCloseLocked();
  return Error();
}

// ---- the Listen thread ----

Error SockServer::ServeLoop(Loop& loop) {
  loop.next_check = absl::Now() + options_.repair_interval;
  Error result;
  for (;;) {
    try {
      if (ServeOnce(loop, &result)) return result;
    } catch (const std::exception& e) {
      // Connections catch their own failures; this is the loop's own
      // bookkeeping running out of memory, which may come back shortly.
      ReportError(Error::New("control socket: " + ExceptionText(e)));
      absl::SleepFor(kExhaustionPause);
    }
  }
}

bool SockServer::ServeOnce(Loop& loop, Error* result) {
  int listen_fd, wake_fd;
  {
    // Only this thread opens and closes these descriptors.
    absl::MutexLock lock(&mu_);
    // Copied so that poll runs without mu_; otherwise Close and Wake would block for the whole
    // wait.
    listen_fd = listen_fd_;
    wake_fd = wake_fd_;
  }
  absl::Time now = absl::Now();
  // Ends up as the earliest of the next file check, the end of an accept pause and the idle
  // deadlines, so that poll sleeps no longer than the nearest one.
  absl::Time wake_at = loop.next_check;
  const bool accepting = now >= loop.accept_paused_until;
  if (!accepting) wake_at = std::min(wake_at, loop.accept_paused_until);
  loop.pfds.clear();
  loop.polled.clear();
  // poll ignores a negative descriptor, so a pause keeps slot 0 in place and connections still
  // start at slot 2.
  loop.pfds.push_back({accepting ? listen_fd : -1, POLLIN, 0});
  loop.pfds.push_back({wake_fd, POLLIN, 0});
  for (size_t i = 0; i < loop.conns.size(); ++i) {
    SockConnState& state = *loop.conns[i];
    bool queue_full;
    {
      absl::MutexLock lock(&state.mu);
      if (!state.running) wake_at = std::min(wake_at, state.last_active + options_.idle_timeout);
      // A client that sends faster than its commands run waits in its own
      // write instead of growing this queue.
      queue_full = state.pending.size() >= kMaxQueuedCommands;
    }
    // An ended connection would make poll return at once on every turn, so it is left out while it
    // waits to be swept.
    if (state.read_ended || queue_full) continue;
    loop.pfds.push_back({state.conn->fd(), POLLIN, 0});
    // With connections 0, 1 and 2 and a full queue on 1, polled is {0, 2} and pfds[3] belongs to
    // connection 2.
    loop.polled.push_back(i);
  }

  int ready = ::poll(loop.pfds.data(), loop.pfds.size(), PollMillis(wake_at));
  if (ready < 0) {
    if (errno == ENOMEM) {
      absl::SleepFor(kExhaustionPause);
      return false;
    }
    if (errno != EINTR) {
      *result = Error::New("listen unix " + path_ + ": poll: " + ErrnoText(errno));
      return true;
    }
    ready = 0;
  }
  // The counter is drained before the flags are read. A Close after the drain makes the descriptor
  // readable again, so the next poll cannot miss it.
  if (ready > 0 && (loop.pfds[1].revents & POLLIN) != 0) {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof(count));
  }
  bool reopen = false;
  {
    absl::MutexLock lock(&mu_);
    if (is_closed_) return true;
    if (close_requested_) {
      close_requested_ = false;
      reopen = true;
    }
  }
  now = absl::Now();
  if (!reopen && now >= loop.next_check) {
    loop.next_check = now + options_.repair_interval;
    struct stat st;
    // Only a missing path counts; another file in its place or a different lstat error leaves the
    // listener alone.
    reopen = ::lstat(path_.c_str(), &st) != 0 && errno == ENOENT;
  }
  if (ready > 0) {
    // Reading comes before accepting and sweeping, because polled holds indexes into conns that
    // erasing would shift.
    for (size_t i = 0; i < loop.polled.size(); ++i) {
      if (loop.pfds[2 + i].revents != 0) ReadConn(loop.conns[loop.polled[i]]);
    }
    if (!reopen && (loop.pfds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      reopen = AcceptConns(loop, listen_fd);
    }
  }
  SweepConns(loop);
  if (reopen) {
    absl::MutexLock lock(&mu_);
    // mu_ was released since the first check, so a Close may have come in; reopening then would
    // bring back the file it removed.
    if (is_closed_) return true;
    DropListenerLocked();
    if (Error err = OpenListenerLocked(); !err.ok()) {
      *result = err;
      return true;
    }
  }
  return false;
}

bool SockServer::AcceptConns(Loop& loop, int listen_fd) {
  const size_t max_conns = static_cast<size_t>(std::max(1, options_.max_conns));
  // Bounded so that a flood of connections does not starve the open ones.
  for (int i = 0; i < kAcceptBatch; ++i) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        loop.accept_exhausted = false;
        return false;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // A new listener would need a descriptor too, and would drop the
        // clients waiting in the backlog; they are served once some come back.
        loop.accept_paused_until = absl::Now() + kExhaustionPause;
        if (!loop.accept_exhausted) {
          loop.accept_exhausted = true;
          ReportError(Error::New("control socket: accept: " + ErrnoText(err)));
        }
        return false;
      }
      return true;
    }
    loop.accept_exhausted = false;
    if (loop.conns.size() >= max_conns) {
      Refuse(loop, fd);
      continue;
    }
    if (Error refused = CheckPeer(fd); !refused.ok()) {
      ReportError(refused);
      ::close(fd);
      continue;
    }
    try {
      auto conn = std::make_shared<Conn>(fd);
      fd = -1;  // conn closes it from here on
      loop.conns.push_back(std::make_shared<SockConnState>(std::move(conn), absl::Now()));
    } catch (const std::exception& e) {
      // fd is still set only when creating the Conn threw; closing it after the handover would
      // close the number twice.
      if (fd >= 0) ::close(fd);
      ReportError(Error::New("control socket: accepting a connection: " + ExceptionText(e)));
    }
  }
  return false;
}

void SockServer::Refuse(Loop& loop, int fd) {
  ::close(fd);
  const absl::Time now = absl::Now();
  // A flood would otherwise print a line per connection.
  const bool new_burst = !loop.last_refusal || now - *loop.last_refusal >= kRefusalBurstGap;
  // Silent refusals count as well, so a burst stretches while the gaps stay short: refusals at 0,
  // 8 and 16 seconds print one line, and one at 26 seconds prints the next.
  loop.last_refusal = now;
  if (new_burst) {
    conlog::Println("NODE", "control socket: more than " +
                                std::to_string(std::max(1, options_.max_conns)) +
                                " connections open, refusing new ones");
  }
}

// Decodes into local lists first and publishes the commands under one short lock; errors are
// reported after it is released, so the OnError callback does not run under state->mu.
void SockServer::ReadConn(const std::shared_ptr<SockConnState>& state) {
  try {
    std::vector<Command> received;
    std::vector<Error> errors;
    const std::function<void(std::string_view)> on_message = [&](std::string_view line) {
      auto command = Command::Decode(line);
      if (!command.ok()) {
        errors.push_back(command.error());
        return;
      }
      command->conn = state->conn;
      received.push_back(std::move(*command));
    };
    char chunk[kReadChunkBytes];
    size_t budget = kReadBytesPerTurn;
    bool got_bytes = false;
    while (budget > 0 && !state->read_ended) {
      ssize_t n = ::read(state->conn->fd(), chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        state->read_ended = true;
        break;
      }
      got_bytes = true;
      // The last read may exceed what is left: after a read of 100 bytes and three of 16384, 16284
      // remain, and a full chunk would wrap the unsigned budget without the min.
      budget -= std::min(budget, static_cast<size_t>(n));
      if (!state->splitter.Append(std::string_view(chunk, static_cast<size_t>(n)), on_message)) {
        errors.push_back(MessageTooLong());
        state->read_ended = true;
      }
    }
    // Unterminated bytes at the end are discarded.
    if (state->read_ended) state->splitter = MessageSplitter();
    if (got_bytes) {
      bool schedule = false;
      {
        absl::MutexLock lock(&state->mu);
        state->last_active = absl::Now();
        // The queue limit is checked before reading, so one turn can push pending past
        // kMaxQueuedCommands by whatever its bytes decode to.
        for (Command& command : received) state->pending.push_back(std::move(command));
        // running lets only one handler at a time have this connection, which keeps its commands
        // in order; while it is set, new ones just join the queue.
        if (!state->running && !state->pending.empty() && !state->failed) {
          state->running = true;
          schedule = true;
        }
      }
      if (schedule) handlers_.Schedule(state);
    }
    for (const Error& err : errors) ReportError(err);
  } catch (const std::exception& e) {
    state->read_ended = true;
    state->Fail();
    ReportError(Error::New("control socket: reading a connection: " + ExceptionText(e)));
  }
}

void SockServer::SweepConns(Loop& loop) {
  const absl::Time now = absl::Now();
  std::erase_if(loop.conns, [&](const std::shared_ptr<SockConnState>& state) {
    bool drop;
    {
      absl::MutexLock lock(&state->mu);
      // A connection with a command running stays, even after its client stopped sending, so that
      // the reply can still go out.
      drop = !state->running && (state->failed || state->read_ended ||
                                 now >= state->last_active + options_.idle_timeout);
    }
    // Closed explicitly, as other holders of the shared Conn could otherwise keep the client
    // connected.
    if (drop) state->conn->Close();
    return drop;
  });
}

Error SockServer::HandleCommand(const Command& command) {
  try {
    CommandFunc on_command;
    HandlerFunc handler;
    {
      // The callbacks are copied and then called without mu_, so they can call Close or replace a
      // handler.
      absl::MutexLock lock(&mu_);
      on_command = on_command_;
      if (auto it = callbacks_.find(command.Code); it != callbacks_.end()) handler = it->second;
    }
    if (on_command) on_command(command);
    if (handler) handler(command.Params);
    return Error();
  } catch (const std::exception& e) {
    return Error::New("control socket: command \"" + command.Code + "\": " + ExceptionText(e));
  } catch (...) {
    return Error::New("control socket: command \"" + command.Code + "\": unknown exception");
  }
}

}  // namespace tarsk::nodes
