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
#include <optional>
#include <utility>
#include <vector>

#include "goman/goman.h"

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

// strerror in the program's lower-case message style.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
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
  Close();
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
  ErrorFunc callback;
  {
    absl::MutexLock lock(&mu_);
    callback = on_error_;
  }
  if (callback) callback(error);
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
  Error err;
  bool serve = false;
  {
    absl::MutexLock lock(&mu_);
    wake_fd_ = wake;
    close_requested_ = false;
    err = OpenListenerLocked();
    // A Close that came while this Listen was starting wins.
    serve = err.ok() && !is_closed_;
  }
  if (serve) err = AcceptLoop();
  {
    absl::MutexLock lock(&mu_);
    DropListenerLocked();
    ::close(wake_fd_);
    wake_fd_ = -1;
    for (auto& [id, task] : conns_) task.conn->CloseRead();
  }
  ReapConnTasks(/*all=*/true);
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
  // Removed here rather than by the accept loop so the file is gone when Close returns.
  UnlinkOwnFileLocked();
  close_requested_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

Error Sock::Close() {
  absl::MutexLock lock(&mu_);
  is_closed_ = true;
  RequestListenerCloseLocked();
  for (auto& [id, task] : conns_) task.conn->CloseRead();
  return Error();
}

Error Sock::AcceptLoop() {
  absl::Time next_check = absl::Now() + options_.repair_interval;
  for (;;) {
    int listen_fd, wake_fd;
    {
      // Only this thread opens and closes these descriptors.
      absl::MutexLock lock(&mu_);
      listen_fd = listen_fd_;
      wake_fd = wake_fd_;
    }
    pollfd pfds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int ready = ::poll(pfds, 2, PollMillis(next_check));
    if (ready < 0 && errno != EINTR) {
      return Error::New("listen unix " + path_ + ": poll: " + ErrnoText(errno));
    }
    if (ready > 0 && (pfds[1].revents & POLLIN) != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof(count));
    }
    bool reopen = false;
    {
      absl::MutexLock lock(&mu_);
      if (is_closed_) return Error();
      if (close_requested_) {
        close_requested_ = false;
        reopen = true;
      }
    }
    if (!reopen && absl::Now() >= next_check) {
      next_check = absl::Now() + options_.repair_interval;
      struct stat st;
      reopen = ::lstat(path_.c_str(), &st) != 0 && errno == ENOENT;
    }
    if (!reopen && ready > 0 && (pfds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        if (Error refused = CheckPeer(fd); refused.ok()) {
          StartConnTask(fd);
        } else {
          ReportError(refused);
          ::close(fd);
        }
        ReapConnTasks(/*all=*/false);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                 errno != ECONNABORTED) {
        reopen = true;
      }
    }
    if (reopen) {
      absl::MutexLock lock(&mu_);
      if (is_closed_) return Error();
      DropListenerLocked();
      if (Error err = OpenListenerLocked(); !err.ok()) return err;
    }
  }
}

void Sock::StartConnTask(int fd) {
  auto conn = std::make_shared<Conn>(fd);
  absl::MutexLock lock(&mu_);
  uint64_t id = ++next_conn_id_;
  ConnTask& task = conns_[id];
  task.conn = conn;
  // The task marks itself done under mu_, which is held until its thread is stored.
  task.thread = goman::Spawn([this, id, conn] {
    ServeConn(conn);
    absl::MutexLock done_lock(&mu_);
    if (auto it = conns_.find(id); it != conns_.end()) it->second.done = true;
  });
}

void Sock::ServeConn(const std::shared_ptr<Conn>& conn) {
  ReadCommands(
      conn, absl::InfiniteFuture(),
      [this](Command command) {
        CommandFunc on_command;
        HandlerFunc handler;
        {
          absl::MutexLock lock(&mu_);
          on_command = on_command_;
          if (auto it = callbacks_.find(command.Code); it != callbacks_.end()) handler = it->second;
        }
        if (on_command) on_command(command);
        if (handler) handler(command.Params);
      },
      [this](const Error& err) { ReportError(err); });
  conn->Close();
}

void Sock::ReapConnTasks(bool all) {
  std::vector<std::thread> finished;
  {
    absl::MutexLock lock(&mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || it->second.done) {
        finished.push_back(std::move(it->second.thread));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& thread : finished) thread.join();
}

}  // namespace tarsk::nodes
