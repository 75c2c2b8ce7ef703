// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for tests
// of HTTP clients: fixed responses per path, every request recorded, and
// responses that stop halfway until the test lets them finish. With TLS files
// it speaks HTTPS (see MakeTestCertificate).
//
// One connection is served at a time, each answered with "Connection: close".
// Paths without a route get 404.
#ifndef TARSK_TESTS_TEST_SUPPORT_HTTP_SERVER_H_
#define TARSK_TESTS_TEST_SUPPORT_HTTP_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarsk::test_support {

// A certificate for 127.0.0.1 and its key, made with the openssl program.
struct TlsFiles {
  std::string cert_file, key_file;
};

// Writes a self-signed certificate for the address 127.0.0.1 into `dir`;
// nullopt when the openssl program failed.
inline std::optional<TlsFiles> MakeTestCertificate(const std::string& dir) {
  TlsFiles files{dir + "/cert.pem", dir + "/key.pem"};
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      files.key_file + "' -out '" + files.cert_file + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return files;
}

class HttpServer {
 public:
  struct Response {
    int status = 200;
    std::string body;
    // Sent as the Location header when not empty.
    std::string location;
    // Without a length the body ends when the connection closes.
    bool send_length = true;
    // Sends this many body bytes, then waits for Release() before the rest.
    std::optional<size_t> hold_at;
  };
  struct Request {
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // names in lower case
  };

  explicit HttpServer(std::optional<TlsFiles> tls = std::nullopt) {
    if (tls) {
      tls_ = SSL_CTX_new(TLS_server_method());
      if (tls_ == nullptr ||
          SSL_CTX_use_certificate_chain_file(tls_, tls->cert_file.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(tls_, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        return;
      }
    }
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
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool ok() const { return port_ != 0; }
  // "http://127.0.0.1:PORT" (https with TLS), no trailing slash.
  std::string Base() const {
    return (tls_ != nullptr ? "https" : "http") + std::string("://127.0.0.1:") +
           std::to_string(port_);
  }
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
      Conn conn{fd, nullptr};
      if (tls_ != nullptr) {
        conn.ssl = SSL_new(tls_);
        SSL_set_fd(conn.ssl, fd);
        if (SSL_accept(conn.ssl) == 1) Handle(conn);
        SSL_shutdown(conn.ssl);
        SSL_free(conn.ssl);
      } else {
        Handle(conn);
      }
      ::close(fd);
    }
  }

  struct Conn {
    int fd;
    SSL* ssl;
  };

  static ssize_t Recv(const Conn& conn, char* buffer, size_t size) {
    if (conn.ssl != nullptr) return SSL_read(conn.ssl, buffer, static_cast<int>(size));
    return ::recv(conn.fd, buffer, size, 0);
  }

  void Handle(const Conn& fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = Recv(fd, buffer, sizeof(buffer));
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
    if (!response.location.empty()) out += "Location: " + response.location + "\r\n";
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

  static bool Send(const Conn& conn, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = conn.ssl != nullptr
                      ? SSL_write(conn.ssl, data.data() + done, static_cast<int>(data.size() - done))
                      : ::send(conn.fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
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

  SSL_CTX* tls_ = nullptr;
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
