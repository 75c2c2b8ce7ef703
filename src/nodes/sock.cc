#include "nodes/sock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.h"
#include "conlog/conlog.h"

namespace tarsk::nodes {
namespace {

using base::Error;
using base::Result;
using Json = nlohmann::json;

constexpr size_t kChunkBytes = 1024;
constexpr mode_t kSocketMode = 0600;

// How long a reply may wait for the peer to take it; a handler thread is held
// meanwhile.
constexpr absl::Duration kWriteTimeout = absl::Seconds(5);
// How long accepting rests when descriptors or memory run out.
constexpr absl::Duration kExhaustionPause = absl::Milliseconds(100);
// Refusals closer together than this are one burst, logged once.
constexpr absl::Duration kRefusalBurstGap = absl::Seconds(10);
constexpr int kAcceptBatch = 64;
// Commands queued per connection before its reading pauses.
constexpr size_t kMaxQueuedCommands = 64;
constexpr size_t kReadChunkBytes = 16 * 1024;
// Read from one connection per turn of the loop, so the others get theirs.
constexpr size_t kReadBytesPerTurn = 64 * 1024;

using base::files::ErrnoText;

std::string ExceptionText(const std::exception& e) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_category& category = system->code().category();
    if (category == std::generic_category() || category == std::system_category()) {
      return ErrnoText(system->code().value());
    }
  }
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "out of memory";
  return e.what();
}

// Commands are flat; this leaves room for any sensible params.
constexpr int kMaxCommandDepth = 32;

// The deepest nesting of arrays and objects in `text`, brackets inside
// strings not counted; malformed text is the parser's to refuse.
int JsonDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::string DumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Fills `addr`; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Milliseconds until `deadline` for poll(2), rounded up so a wait never ends early.
int PollMillis(absl::Time deadline) {
  if (deadline == absl::InfiniteFuture()) return -1;
  absl::Duration left = deadline - absl::Now();
  if (left <= absl::ZeroDuration()) return 0;
  return static_cast<int>(std::min<int64_t>(
      absl::ToInt64Milliseconds(absl::Ceil(left, absl::Milliseconds(1))), 1 << 30));
}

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

// ---- Conn ----

Conn::~Conn() { ::close(fd_); }

Error Conn::Write(std::string_view bytes) {
  absl::MutexLock lock(&write_mu_);
  std::optional<absl::Time> deadline;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::New("write: " + ErrnoText(errno));
    // A client that never reads must not hold a handler thread for good.
    if (!deadline) deadline = absl::Now() + kWriteTimeout;
    pollfd pfd{fd_, POLLOUT, 0};
    int ready = ::poll(&pfd, 1, PollMillis(*deadline));
    if (ready < 0 && errno != EINTR) return Error::New("write: poll: " + ErrnoText(errno));
    if (ready == 0) {
      return Error::New("write: reply not taken within " + absl::FormatDuration(kWriteTimeout));
    }
  }
  return Error();
}

void Conn::Close() { ::shutdown(fd_, SHUT_RDWR); }

void Conn::CloseRead() { ::shutdown(fd_, SHUT_RD); }

// ---- Command ----

std::string Command::Encode() const {
  return "{\"code\":" + DumpJson(Json(Code)) +
         ",\"params\":" + (Params.is_object() ? DumpJson(Params) : "null") + "}";
}

Result<Command> Command::Decode(std::string_view line) {
  // The JSON library decodes any depth without recursing, but copying,
  // comparing and encoding a value recurse once per level: a message of a few
  // hundred kilobytes of brackets would overflow the stack of whoever touches
  // its params next. And it takes a NUL byte for the end of the text.
  if (line.find('\0') != std::string_view::npos) {
    return Error::New("invalid command: NUL byte in the message");
  }
  if (JsonDepth(line) > kMaxCommandDepth) {
    return Error::New("invalid command: nested deeper than " + std::to_string(kMaxCommandDepth) +
                      " levels");
  }
  Json value;
  try {
    value = Json::parse(line);
  } catch (const Json::exception& e) {
    return Error::New(std::string("invalid command: ") + e.what());
  }
  if (!value.is_object()) return Error::New("invalid command: not an object");
  Command command;
  if (auto it = value.find("code"); it != value.end()) {
    if (it->is_string()) {
      command.Code = it->get<std::string>();
    } else if (!it->is_null()) {
      return Error::New("invalid command: 'code' is not text");
    }
  }
  if (auto it = value.find("params"); it != value.end()) {
    if (!it->is_object() && !it->is_null()) {
      return Error::New("invalid command: 'params' is not an object");
    }
    command.Params = std::move(*it);
  }
  return command;
}

Error Command::Reply(const Command& reply) const {
  if (conn == nullptr) return Error();
  return conn->Write(reply.Encode() + "\n");
}

Error Command::ReplyOk() const { return Reply(Command{"ok", nullptr, nullptr}); }

// ---- reader ----

bool MessageSplitter::Append(std::string_view bytes,
                             const std::function<void(std::string_view)>& on_message) {
  buffer_.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = buffer_.find('\n', scanned_)) != std::string::npos; scanned_ = nl + 1) {
    on_message(std::string_view(buffer_).substr(start, nl - start));
    start = nl + 1;
  }
  buffer_.erase(0, start);
  scanned_ = buffer_.size();
  if (buffer_.size() > kMaxSockMessageBytes) {
    buffer_.clear();
    scanned_ = 0;
    return false;
  }
  return true;
}

void ReadCommands(const std::shared_ptr<Conn>& conn, absl::Time deadline,
                  const std::function<void(Command)>& deliver,
                  const std::function<void(const Error&)>& on_error) {
  MessageSplitter splitter;
  const std::function<void(std::string_view)> on_message = [&](std::string_view line) {
    auto command = Command::Decode(line);
    if (!command.ok()) {
      if (on_error) on_error(command.error());
      return;
    }
    command->conn = conn;
    deliver(std::move(*command));
  };
  char chunk[kChunkBytes];
  for (;;) {
    if (deadline != absl::InfiniteFuture()) {
      pollfd pfd{conn->fd(), POLLIN, 0};
      int ready = ::poll(&pfd, 1, PollMillis(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
    }
    ssize_t n = ::read(conn->fd(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!splitter.Append(std::string_view(chunk, static_cast<size_t>(n)), on_message)) {
      if (on_error) {
        on_error(
            Error::New("message longer than " + std::to_string(kMaxSockMessageBytes) + " bytes"));
      }
      return;
    }
  }
}

// ---- Sock ----

std::string Sock::PathFor(std::string_view name) {
  const char* dir = std::getenv("TMPDIR");
  std::string base = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  return base + "/" + std::string(name) + ".sock";
}

Sock::Sock(std::string_view name, SockOptions options)
    : Sock(AtPathTag{}, PathFor(name), options) {}

Sock::Sock(AtPathTag, std::string path, SockOptions options)
    : path_(std::move(path)), options_(options) {}

std::unique_ptr<Sock> Sock::AtPath(std::string path, SockOptions options) {
  return std::unique_ptr<Sock>(new Sock(AtPathTag{}, std::move(path), options));
}

Sock::~Sock() {
  (void)Close();  // only asks the listener to stop
  absl::MutexLock lock(&mu_);
  mu_.Await(absl::Condition(
      +[](int* running) { return *running == 0; }, &listens_running_));
}

void Sock::OnCommand(CommandFunc callback) {
  absl::MutexLock lock(&mu_);
  on_command_ = std::move(callback);
}

void Sock::On(const std::string& code, HandlerFunc handler) {
  absl::MutexLock lock(&mu_);
  callbacks_[code] = std::move(handler);
}

void Sock::OnError(ErrorFunc callback) {
  absl::MutexLock lock(&mu_);
  on_error_ = std::move(callback);
}

void Sock::ReportError(const Error& error) const {
  // Reporting is the last resort of every failure path, so it must not fail itself.
  try {
    ErrorFunc callback;
    {
      absl::MutexLock lock(&mu_);
      callback = on_error_;
    }
    if (callback) callback(error);
  } catch (...) {
  }
}

Result<std::shared_ptr<Conn>> Sock::Dial() const { return DialTimeout(absl::ZeroDuration()); }

Result<std::shared_ptr<Conn>> Sock::DialTimeout(absl::Duration timeout) const {
  const std::string prefix = "dial unix " + path_ + ": ";
  sockaddr_un addr;
  if (!MakeAddress(path_, &addr)) return Error::New(prefix + "connect: " + ErrnoText(EINVAL));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(prefix + "socket: " + ErrnoText(errno));
  auto conn = std::make_shared<Conn>(fd);
  // A Unix-domain connect waits for room in the listener's backlog for as long
  // as the send time-out allows.
  if (timeout > absl::ZeroDuration()) {
    timeval tv = absl::ToTimeval(timeout);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EISCONN) {
    if (errno == EAGAIN || errno == EINPROGRESS) return Error::New(prefix + "i/o timeout");
    return Error::New(prefix + "connect: " + ErrnoText(errno));
  }
  if (timeout > absl::ZeroDuration()) {
    timeval none{};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
  }
  return conn;
}

bool Sock::IsListening() const {
  auto conn = Dial();
  if (!conn.ok()) return false;
  (*conn)->Close();
  return true;
}

Result<Command> Sock::SendTimeout(const Command& command, absl::Duration timeout) const {
  auto dialed = Dial();
  if (!dialed.ok()) return dialed.error();
  std::shared_ptr<Conn> conn = std::move(*dialed);
  if (Error err = conn->Write(command.Encode() + "\n"); !err.ok()) return err;

  absl::Time deadline =
      timeout > absl::ZeroDuration() ? absl::Now() + timeout : absl::InfiniteFuture();
  std::optional<Command> reply;
  ReadCommands(
      conn, deadline,
      [&](Command received) {
        if (reply) return;
        reply = std::move(received);
        conn->Close();
      },
      [this](const Error& err) { ReportError(err); });
  conn->Close();
  if (!reply) return Error::New("waiting for reply timeout");
  reply->conn = nullptr;
  return std::move(*reply);
}

// One connection as the Listen thread and the handler threads see it.
struct Sock::ConnState {
  ConnState(std::shared_ptr<Conn> c, absl::Time now) : conn(std::move(c)), last_active(now) {}

  const std::shared_ptr<Conn> conn;

  // Only the Listen thread touches these.
  MessageSplitter splitter;
  bool read_ended = false;

  absl::Mutex mu;
  std::deque<Command> pending ABSL_GUARDED_BY(mu);
  // The connection belongs to the handler threads: it waits in ready_ or one
  // of its commands runs. Clear only when pending is empty or failed is set.
  bool running ABSL_GUARDED_BY(mu) = false;
  // A handler or the reading failed: the connection is dropped once nothing
  // runs for it, and its queued commands with it.
  bool failed ABSL_GUARDED_BY(mu) = false;
  // When bytes last arrived or a command last finished.
  absl::Time last_active ABSL_GUARDED_BY(mu);
};

struct Sock::Loop {
  absl::Time next_check;
  absl::Time accept_paused_until = absl::InfinitePast();
  // Accepting failed for want of descriptors or memory and has not succeeded
  // since; reported once.
  bool accept_exhausted = false;
  std::optional<absl::Time> last_refusal;
  std::vector<std::shared_ptr<ConnState>> conns;
  // Rebuilt every turn; kept to reuse their memory.
  std::vector<pollfd> pfds;    // listener, wake descriptor, then connections
  std::vector<size_t> polled;  // the index in conns of pfds[2 + i]
};

Error Sock::Listen() {
  {
    absl::MutexLock lock(&mu_);
    if (listens_running_ > 0) return Error::New("bind: address already in use");
    ++listens_running_;
    is_closed_ = false;
  }
  auto finish = [this](Error err) {
    absl::MutexLock lock(&mu_);
    --listens_running_;
    return err;
  };

  if (IsListening()) return finish(Error::New("bind: address already in use"));
  struct stat st;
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
  std::vector<std::thread> handlers;
  Error err = StartHandlers(&handlers);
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
  StopHandlers(&handlers);
  for (const auto& state : loop.conns) state->conn->Close();
  loop.conns.clear();
  {
    absl::MutexLock lock(&mu_);
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
  return finish(err);
}

Error Sock::OpenListenerLocked() {
  const std::string prefix = "listen unix " + path_ + ": ";
  sockaddr_un addr;
  if (!MakeAddress(path_, &addr)) return Error::New(prefix + "bind: " + ErrnoText(EINVAL));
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
  listen_dev_ = st.st_dev;
  listen_ino_ = st.st_ino;
  return Error();
}

void Sock::UnlinkOwnFileLocked() {
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == listen_dev_ && st.st_ino == listen_ino_) {
    ::unlink(path_.c_str());
  }
}

void Sock::DropListenerLocked() {
  if (listen_fd_ < 0) return;
  UnlinkOwnFileLocked();
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void Sock::RequestListenerCloseLocked() {
  if (listen_fd_ < 0 || close_requested_) return;
  // Removed here rather than by the Listen thread so the file is gone when Close returns.
  UnlinkOwnFileLocked();
  close_requested_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

void Sock::Wake() {
  absl::MutexLock lock(&mu_);
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

Error Sock::Close() {
  absl::MutexLock lock(&mu_);
  is_closed_ = true;
  RequestListenerCloseLocked();
  return Error();
}

// ---- the Listen thread ----

Error Sock::ServeLoop(Loop& loop) {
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

bool Sock::ServeOnce(Loop& loop, Error* result) {
  int listen_fd, wake_fd;
  {
    // Only this thread opens and closes these descriptors.
    absl::MutexLock lock(&mu_);
    listen_fd = listen_fd_;
    wake_fd = wake_fd_;
  }
  absl::Time now = absl::Now();
  absl::Time wake_at = loop.next_check;
  const bool accepting = now >= loop.accept_paused_until;
  if (!accepting) wake_at = std::min(wake_at, loop.accept_paused_until);
  loop.pfds.clear();
  loop.polled.clear();
  loop.pfds.push_back({accepting ? listen_fd : -1, POLLIN, 0});
  loop.pfds.push_back({wake_fd, POLLIN, 0});
  for (size_t i = 0; i < loop.conns.size(); ++i) {
    ConnState& state = *loop.conns[i];
    bool queue_full;
    {
      absl::MutexLock lock(&state.mu);
      if (!state.running) wake_at = std::min(wake_at, state.last_active + options_.idle_timeout);
      // A client that sends faster than its commands run waits in its own
      // write instead of growing this queue.
      queue_full = state.pending.size() >= kMaxQueuedCommands;
    }
    if (state.read_ended || queue_full) continue;
    loop.pfds.push_back({state.conn->fd(), POLLIN, 0});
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
    reopen = ::lstat(path_.c_str(), &st) != 0 && errno == ENOENT;
  }
  if (ready > 0) {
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
    if (is_closed_) return true;
    DropListenerLocked();
    if (Error err = OpenListenerLocked(); !err.ok()) {
      *result = err;
      return true;
    }
  }
  return false;
}

bool Sock::AcceptConns(Loop& loop, int listen_fd) {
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
      loop.conns.push_back(std::make_shared<ConnState>(std::move(conn), absl::Now()));
    } catch (const std::exception& e) {
      if (fd >= 0) ::close(fd);
      ReportError(Error::New("control socket: accepting a connection: " + ExceptionText(e)));
    }
  }
  return false;
}

void Sock::Refuse(Loop& loop, int fd) {
  ::close(fd);
  const absl::Time now = absl::Now();
  // A flood would otherwise print a line per connection.
  const bool new_burst = !loop.last_refusal || now - *loop.last_refusal >= kRefusalBurstGap;
  loop.last_refusal = now;
  if (new_burst) {
    conlog::Println("NODE", "control socket: more than " +
                                std::to_string(std::max(1, options_.max_conns)) +
                                " connections open, refusing new ones");
  }
}

void Sock::ReadConn(const std::shared_ptr<ConnState>& state) {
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
      budget -= std::min(budget, static_cast<size_t>(n));
      if (!state->splitter.Append(std::string_view(chunk, static_cast<size_t>(n)), on_message)) {
        errors.push_back(
            Error::New("message longer than " + std::to_string(kMaxSockMessageBytes) + " bytes"));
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
        for (Command& command : received) state->pending.push_back(std::move(command));
        if (!state->running && !state->pending.empty() && !state->failed) {
          state->running = true;
          schedule = true;
        }
      }
      if (schedule) Schedule(state);
    }
    for (const Error& err : errors) ReportError(err);
  } catch (const std::exception& e) {
    state->read_ended = true;
    FailConn(*state);
    ReportError(Error::New("control socket: reading a connection: " + ExceptionText(e)));
  }
}

void Sock::FailConn(ConnState& state) {
  state.conn->Close();
  absl::MutexLock lock(&state.mu);
  state.failed = true;
  state.pending.clear();
}

void Sock::SweepConns(Loop& loop) {
  const absl::Time now = absl::Now();
  std::erase_if(loop.conns, [&](const std::shared_ptr<ConnState>& state) {
    bool drop;
    {
      absl::MutexLock lock(&state->mu);
      drop = !state->running && (state->failed || state->read_ended ||
                                 now >= state->last_active + options_.idle_timeout);
    }
    if (drop) state->conn->Close();
    return drop;
  });
}

// ---- the handler threads ----

Error Sock::StartHandlers(std::vector<std::thread>* threads) {
  {
    absl::MutexLock lock(&work_mu_);
    handlers_stop_ = false;
    ready_.clear();
  }
  try {
    threads->reserve(kSockHandlerThreads);
    while (threads->size() < static_cast<size_t>(kSockHandlerThreads)) {
      threads->emplace_back([this] { RunHandlers(); });
    }
    return Error();
  } catch (const std::exception& e) {
    StopHandlers(threads);
    return Error::New("listen unix " + path_ + ": handler threads: " + ExceptionText(e));
  }
}

void Sock::StopHandlers(std::vector<std::thread>* threads) {
  {
    absl::MutexLock lock(&work_mu_);
    handlers_stop_ = true;
  }
  for (std::thread& thread : *threads) thread.join();
  threads->clear();
  absl::MutexLock lock(&work_mu_);
  ready_.clear();
}

bool Sock::HasWorkLocked() const { return handlers_stop_ || !ready_.empty(); }

void Sock::Schedule(const std::shared_ptr<ConnState>& state) {
  try {
    absl::MutexLock lock(&work_mu_);
    ready_.push_back(state);
    return;
  } catch (const std::exception&) {
  }
  // Nobody would ever run the connection's commands.
  FailConn(*state);
  {
    absl::MutexLock lock(&state->mu);
    state->running = false;
  }
  ReportError(Error::New("control socket: queueing a command: out of memory"));
  Wake();
}

void Sock::RunHandlers() {
  for (;;) {
    std::shared_ptr<ConnState> state;
    {
      absl::MutexLock lock(&work_mu_);
      work_mu_.Await(absl::Condition(this, &Sock::HasWorkLocked));
      if (handlers_stop_) return;
      state = std::move(ready_.front());
      ready_.pop_front();
    }
    bool wake = false;
    bool failed = false;
    Error failure;
    try {
      std::optional<Command> command;
      {
        absl::MutexLock lock(&state->mu);
        if (!state->pending.empty()) {
          command.emplace(std::move(state->pending.front()));
          state->pending.pop_front();
          // The Listen thread stops reading a connection whose queue is full.
          wake = state->pending.size() + 1 == kMaxQueuedCommands;
        }
      }
      if (command) failure = HandleCommand(*command);
      failed = !failure.ok();
    } catch (...) {
      // Even the error could not be made; the connection still has to go.
      failed = true;
    }
    bool requeue = false;
    {
      absl::MutexLock lock(&state->mu);
      state->last_active = absl::Now();
      if (failed) {
        state->failed = true;
        state->pending.clear();
      }
      if (state->failed || state->pending.empty()) {
        state->running = false;
        wake = true;
      } else {
        requeue = true;
      }
    }
    if (failed) {
      // Reported first, so the error is known by the time the client sees the end.
      if (!failure.ok()) ReportError(failure);
      state->conn->Close();
    }
    // Behind the connections already waiting, so that none is starved.
    if (requeue) Schedule(state);
    if (wake) Wake();
  }
}

Error Sock::HandleCommand(const Command& command) {
  try {
    CommandFunc on_command;
    HandlerFunc handler;
    {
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
