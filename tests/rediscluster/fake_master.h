// A stand-in for a cluster of one master on loopback, for the client's
// tests of what a real server does only at a moment nobody can pick: answer
// slower and slower, restart, refuse one command and run the next.
// CLUSTER SLOTS names it as the owner of every slot and is answered at
// once; every other command is answered by `respond` (nil without it), each
// answer `pace` after the one before it on its connection (the first `pace`
// after it arrived). With a pace, bytes keep coming while the answers fall
// further and further behind, as from a master that answers slower than
// commands arrive.
#ifndef TARSK_TESTS_REDISCLUSTER_FAKE_MASTER_H_
#define TARSK_TESTS_REDISCLUSTER_FAKE_MASTER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarsk::rediscluster {

class FakeMaster {
 public:
  // A command's arguments to the reply in the protocol's own form, e.g.
  // "+OK\r\n"; called on the connection's thread.
  using Responder = std::function<std::string(const std::vector<std::string>& args)>;

  explicit FakeMaster(std::chrono::milliseconds pace, Responder respond = nullptr)
      : pace_(pace), respond_(std::move(respond)) {
    if (Listen(0)) accept_ = std::thread([this] { Accept(); });
  }

  ~FakeMaster() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    wake_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (accept_.joinable()) accept_.join();
    // No connection is added once Accept has ended.
    for (std::thread& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  bool ok() const { return port_ != 0; }

  // As a master restarted at the same address: every connection it had
  // is closed, and new ones are taken again. False when the port could not
  // be bound again.
  bool Restart() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_.join();
    ::close(listen_fd_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    if (!Listen(port_)) return false;
    accept_ = std::thread([this] { Accept(); });
    return true;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far, and those of them still open.
  int connections() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(fds_.size());
  }
  int open() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(fds_.size()) - ended_;
  }

 private:
  bool Listen(int port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof(addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return false;
    }
    port_ = ntohs(addr.sin_port);
    return true;
  }

  void Accept() {
    while (true) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // One command of the protocol's request form at the front of `in`,
  // removed from it; nullopt while it is incomplete.
  static std::optional<std::vector<std::string>> TakeCommand(std::string& in) {
    size_t at = 0;
    auto line = [&]() -> std::optional<long> {
      const size_t end = in.find("\r\n", at);
      if (end == std::string::npos || end == at) return std::nullopt;
      const long n = std::stol(in.substr(at + 1, end - at - 1));
      at = end + 2;
      return n;
    };
    std::optional<long> count = line();
    if (!count) return std::nullopt;
    std::vector<std::string> args;
    for (long i = 0; i < *count; ++i) {
      std::optional<long> len = line();
      if (!len || in.size() < at + *len + 2) return std::nullopt;
      args.push_back(in.substr(at, *len));
      at += *len + 2;
    }
    in.erase(0, at);
    return args;
  }

  void Serve(int fd) {
    Talk(fd);
    std::lock_guard<std::mutex> lock(mu_);
    ++ended_;
  }

  void Talk(int fd) {
    std::string in;
    char buffer[4096];
    auto last = std::chrono::steady_clock::time_point::min();
    while (true) {
      std::optional<std::vector<std::string>> command = TakeCommand(in);
      if (!command) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) return;
        in.append(buffer, static_cast<size_t>(n));
        continue;
      }
      std::string reply = "$-1\r\n";
      if (command->size() == 2 && (*command)[0] == "CLUSTER" && (*command)[1] == "SLOTS") {
        const std::string port = std::to_string(port_);
        reply = "*1\r\n*3\r\n:0\r\n:16383\r\n*2\r\n$9\r\n127.0.0.1\r\n:" + port + "\r\n";
      } else {
        if (respond_) reply = respond_(*command);
        last = std::max(last, std::chrono::steady_clock::now()) + pace_;
        std::unique_lock<std::mutex> lock(mu_);
        if (wake_.wait_until(lock, last, [this] { return stopping_; })) return;
      }
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(reply.size())) {
        return;
      }
    }
  }

  const std::chrono::milliseconds pace_;
  const Responder respond_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<int> fds_;
  int ended_ = 0;
  std::thread accept_;
  std::vector<std::thread> threads_;
};

}  // namespace tarsk::rediscluster

#endif  // TARSK_TESTS_REDISCLUSTER_FAKE_MASTER_H_
