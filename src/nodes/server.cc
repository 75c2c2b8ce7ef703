#include "nodes/server.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>

#include "base/files.h"
#include "nodestatus/manager.h"
#include "remotelogs/remotelogs.h"
#include "services/index_service.h"
#include "stores/key_store_manager.h"

namespace tarsk::nodes {

namespace {

// gRPC does not say why a port could not be bound; a bind of our own on the
// same address does.
std::string BindFailure(const std::string& host, int port) {
  if (port < 0 || port > 65535) return "invalid port " + std::to_string(port);
  std::string ip = host;
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  sockaddr_storage addr{};
  socklen_t len;
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) return "bind: invalid address";
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return "bind: invalid address";
    len = sizeof(*a);
  }
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket: " + base::files::ErrnoText(errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  std::string reason = "bind: failed";
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    reason = "bind: " + base::files::ErrnoText(errno);
  }
  close(fd);
  return reason;
}

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {}

Server::~Server() { Shutdown(); }

base::Error Server::Listen() {
  if (base::Error err = Start(); !err.ok()) return err;
  Wait();
  return {};
}

base::Error Server::Start() {
  store_ = std::make_unique<stores::KeyStoreManager>(stores::KeyStoreManagerOptions{
      .dir = options_.data_dir,
      .registry = options_.registry,
      .workers = options_.store_workers,
  });
  if (base::Error err = store_->Open(); !err.ok()) return err;

  service_ = std::make_unique<services::IndexService>(store_.get(), options_.registry);
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  // gRPC listens with SO_REUSEPORT by default, which would let a second server
  // share a port already in use instead of failing to bind it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(service_.get());

  remotelogs::Println("SERVER", "listening ':" + std::to_string(options_.port) + "' ...");
  builder.AddListeningPort(options_.host + ":" + std::to_string(options_.port),
                           grpc::InsecureServerCredentials(), &bound_port_);
  server_ = builder.BuildAndStart();
  if (!server_ || bound_port_ == 0) {
    server_.reset();
    return base::Error::New("listen tcp :" + std::to_string(options_.port) + ": " +
                            BindFailure(options_.host, options_.port));
  }
  return {};
}

void Server::Wait() {
  if (server_) server_->Wait();
}

void Server::Shutdown() {
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

}  // namespace tarsk::nodes
