/*
 * Probes a TCP port by starting a non-blocking connect, waiting in poll for its outcome and
 * closing the socket without sending any data; each failure, from a malformed address to a refused
 * connection, gives the same false.
 */
#include "iputils/dial.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "iputils/iputils.h"

namespace tarsk::iputils {

bool DialTCP(std::string_view address, absl::Duration timeout) {
  std::optional<HostPort> split = SplitHostPort(address);
  if (!split) return false;
  // Brackets hold an IPv6 address only, as a bare host is IPv4 only.
  if (address.front() == '[' && split->host.find(':') == std::string::npos) return false;
  sockaddr_storage addr;
  socklen_t len;
  if (!ToSockAddr(split->host, split->port, &addr, &len)) return false;
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  // The connect may finish at once; EINPROGRESS means it is still under way, and any other error
  // is final.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd pfd{fd, POLLOUT, 0};
    int ms = static_cast<int>(absl::ToInt64Milliseconds(timeout));
    int rc;
    do {
      rc = poll(&pfd, 1, ms);
    } while (rc < 0 && errno == EINTR);
    if (rc == 1) {
      int err = 0;
      socklen_t errlen = sizeof(err);
      // A refused connect also makes the socket writable, so only SO_ERROR tells success from
      // failure.
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen) == 0 && err == 0;
    }
  }
  close(fd);
  return ok;
}

}  // namespace tarsk::iputils
