// A TCP listener on a loopback address for tests that need something to
// accept (or refuse) connections. Connections are accepted by the kernel's
// backlog; nothing is read.
#ifndef TARSK_TESTS_TEST_SUPPORT_LISTENER_H_
#define TARSK_TESTS_TEST_SUPPORT_LISTENER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tarsk::test_support {

class Listener {
 public:
  // Binds `ip` (IPv4 or IPv6 literal) and `port` (0: any); ok() tells whether it worked.
  Listener(const std::string& ip, int port) {
    bool v6 = ip.find(':') != std::string::npos;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof(*a);
    }
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && listen(fd_, 128) == 0;
    if (ok_) {
      getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
      port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
  }
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

}  // namespace tarsk::test_support

#endif  // TARSK_TESTS_TEST_SUPPORT_LISTENER_H_
