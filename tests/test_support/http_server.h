// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for tests
// of HTTP clients: fixed responses per path, every request recorded, and
// responses that stop halfway until the test lets them finish.
//
// One connection is served at a time, each answered with "Connection: close".
// Paths without a route get 404.
#ifndef TARSK_TESTS_TEST_SUPPORT_HTTP_SERVER_H_
#define TARSK_TESTS_TEST_SUPPORT_HTTP_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarsk::test_support {

class HttpServer {
 public:
  struct Response {
    int status = 200;
    std::string body;
    // Without a length the body ends when the connection closes.
    bool send_length = true;
    // Sends this many body bytes, then waits for Release() before the rest.
    std::optional<size_t> hold_at;
  };
  struct Request {
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // names in lower case
  };

  HttpServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~HttpServer() {
    Release();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool ok() const { return port_ != 0; }
  // "http://127.0.0.1:PORT", no trailing slash.
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& path) const { return Base() + path; }

  // Answers requests for `path` (query ignored) with `response`.
  void Route(const std::string& path, Response response) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[path] = std::move(response);
  }

  // Lets held responses send the rest of their body.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  size_t Hits(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count_if(
        requests_.begin(), requests_.end(),
        [&](const Request& r) { return r.target.substr(0, r.target.find('?')) == path; }));
  }

 private:
  void Serve() {
    while (true) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        continue;
      }
      Handle(fd);
      ::close(fd);
    }
  }

  void Handle(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<size_t>(n));
    }
    Request request = Parse(head);
    Response response{.status = 404};
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
      auto it = routes_.find(request.target.substr(0, request.target.find('?')));
      if (it != routes_.end()) response = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Status\r\n";
    if (response.send_length)
      out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    const size_t hold =
        std::min(response.hold_at.value_or(response.body.size()), response.body.size());
    if (!Send(fd, out + response.body.substr(0, hold))) return;
    if (response.hold_at) {
      std::unique_lock<std::mutex> lock(mu_);
      // Bounded, so that a test that forgets Release() fails instead of hanging.
      cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    }
    Send(fd, response.body.substr(hold));
  }

  static bool Send(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  static Request Parse(const std::string& head) {
    Request request;
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.find(' ', sp1 + 1);
    if (sp1 != std::string::npos) request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end + 2;
    while (pos < head.size()) {
      line_end = head.find("\r\n", pos);
      if (line_end == std::string::npos || line_end == pos) break;
      const std::string line = head.substr(pos, line_end - pos);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        size_t value = line.find_first_not_of(' ', colon + 1);
        request.headers[name] = value == std::string::npos ? "" : line.substr(value);
      }
      pos = line_end + 2;
    }
    return request;
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool stopping_ = false;
  std::map<std::string, Response> routes_;
  std::vector<Request> requests_;
};

}  // namespace tarsk::test_support

#endif  // TARSK_TESTS_TEST_SUPPORT_HTTP_SERVER_H_
