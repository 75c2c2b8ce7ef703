/*
 * Sends bytes over a connection and turns the incoming stream back into commands. ReadCommands
 * cuts what it reads into lines, decodes each and attaches the connection, through which the
 * receiver's Reply comes back to Write.
 */
#include "nodes/sock_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "base/files.h"
#include "nodes/sock_support.h"

namespace tarsk::nodes {
namespace {

using base::Error;
using base::files::ErrnoText;
using sock_support::PollMillis;

// The size of one read, not a limit on messages: one of 2500 bytes takes at least three reads,
// joined by the splitter.
constexpr size_t kChunkBytes = 1024;

// How long a reply may wait for the peer to take it; a handler thread is held
// meanwhile.
constexpr absl::Duration kWriteTimeout = absl::Seconds(5);

}  // namespace

Conn::~Conn() { ::close(fd_); }

Error Conn::Write(std::string_view bytes) {
  absl::MutexLock lock(&write_mu_);
  // Set when the buffer is first full and not moved by later progress, so a peer taking a few
  // bytes at a time cannot stretch the wait.
  std::optional<absl::Time> deadline;
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and by default end
    // the process.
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
      // Zero means the deadline passed, less a failed poll; both end the reading without a report.
      if (ready <= 0) return;
    }
    ssize_t n = ::read(conn->fd(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Complete messages ahead of the over-long one are already delivered. Reading stops because
    // the rest of it would be taken for a new message.
    if (!splitter.Append(std::string_view(chunk, static_cast<size_t>(n)), on_message)) {
      if (on_error) on_error(MessageTooLong());
      return;
    }
  }
}

}  // namespace tarsk::nodes
