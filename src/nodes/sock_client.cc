/*
 * Connects to the socket path, checks by the kernel's peer credentials who listens there, and
 * trades one command for one reply. SendTimeout and IsListening both go through Dial, so a
 * listener that is not trusted gets no command and counts as not listening. Listener skips that
 * check and just reports the credentials. Each call opens its own connection.
 */
#include "nodes/sock_client.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/files.h"
#include "nodes/sock_support.h"

namespace tarsk::nodes {

using base::Error;
using base::Result;
using base::files::ErrnoText;

// Allocated once and never freed, so the reference stays valid even while static objects are being
// destroyed.
const Error& SocketAccessDenied() {
  static const Error* const kError = new Error(Error::New("no access to the control socket"));
  return *kError;
}

const Error& ListenerNotTrusted() {
  static const Error* const kError =
      new Error(Error::New("the control socket's listener is not the node"));
  return *kError;
}

bool SockClient::Trusted(uid_t uid) const {
  if (uid == 0 || uid == ::geteuid()) return true;
  return std::find(trusted_uids_.begin(), trusted_uids_.end(), uid) != trusted_uids_.end();
}

Result<std::shared_ptr<Conn>> SockClient::Dial() const { return DialTimeout(absl::ZeroDuration()); }

Result<std::shared_ptr<Conn>> SockClient::DialTimeout(absl::Duration timeout) const {
  const std::string prefix = "dial unix " + path_ + ": ";
  sockaddr_un addr;
  if (!sock_support::MakeAddress(path_, &addr)) {
    return Error::New(prefix + "connect: " + ErrnoText(EINVAL));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(prefix + "socket: " + ErrnoText(errno));
  // From here conn owns fd, so every early return below also closes it.
  auto conn = std::make_shared<Conn>(fd);
  // A Unix-domain connect waits for room in the listener's backlog for as long
  // as the send time-out allows.
  if (timeout > absl::ZeroDuration()) {
    timeval tv = absl::ToTimeval(timeout);
    // A zero timeval would mean no limit at all: 300 ns converts to 0 s and 0 us, and is raised to
    // 1 us.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  // A connect repeated after EINTR may find the connection already made; EISCONN is then success.
  if (rc != 0 && errno != EISCONN) {
    if (errno == EAGAIN || errno == EINPROGRESS) return Error::New(prefix + "i/o timeout");
    if (errno == EACCES || errno == EPERM) {
      return Error::WithCause(prefix + "connect: " + ErrnoText(errno), SocketAccessDenied());
    }
    return Error::New(prefix + "connect: " + ErrnoText(errno));
  }
  ucred peer{};
  socklen_t len = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    return Error::New(prefix + "peer: " + ErrnoText(errno));
  }
  // Checked before anything is written, so a stranger holding the path never sees a command.
  if (!Trusted(peer.uid)) {
    return Error::WithCause(path_ + " is held by a process of another user (uid " +
                                std::to_string(peer.uid) + ", pid " + std::to_string(peer.pid) +
                                "), not by the node",
                            ListenerNotTrusted());
  }
  // Zero lifts the limit again, so that it bounds the connect and not later writes.
  if (timeout > absl::ZeroDuration()) {
    timeval none{};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
  }
  return conn;
}

Result<ucred> SockClient::Listener() const {
  sockaddr_un addr;
  if (!sock_support::MakeAddress(path_, &addr)) return Error::New("dial unix " + path_ + ": invalid path");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New("dial unix " + path_ + ": socket: " + ErrnoText(errno));
  Conn conn(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return Error::New("dial unix " + path_ + ": connect: " + ErrnoText(errno));
  }
  ucred peer{};
  socklen_t len = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    return Error::New("dial unix " + path_ + ": peer: " + ErrnoText(errno));
  }
  return peer;
}

bool SockClient::IsListening() const {
  auto conn = Dial();
  if (!conn.ok()) return false;
  (*conn)->Close();
  return true;
}

Result<Command> SockClient::SendTimeout(const Command& command, absl::Duration timeout) const {
  auto dialed = Dial();
  if (!dialed.ok()) return dialed.error();
  std::shared_ptr<Conn> conn = std::move(*dialed);
  if (Error err = conn->Write(command.Encode() + "\n"); !err.ok()) return err;

  // The clock starts after dialing and writing: with a timeout of 2 s, a connect that took 3 s
  // still leaves 2 s for the reply.
  absl::Time deadline =
      timeout > absl::ZeroDuration() ? absl::Now() + timeout : absl::InfiniteFuture();
  std::optional<Command> reply;
  ReadCommands(
      conn, deadline,
      [&](Command received) {
        // One read can carry several messages; the first is kept and the others are dropped.
        // Closing then ends ReadCommands' loop at its next reads.
        if (reply) return;
        reply = std::move(received);
        conn->Close();
      },
      [this](const Error& err) { on_error_.Report(err); });
  conn->Close();
  if (!reply) return Error::New("waiting for reply timeout");
  // Drops the reply's hold on the finished connection, so the descriptor closes on return and a
  // Reply to it does nothing.
  reply->conn = nullptr;
  return std::move(*reply);
}

}  // namespace tarsk::nodes
