#include "nodes/server.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "nodestatus/manager.h"
#include "remotelogs/remotelogs.h"
#include "services/index_service.h"
#include "stores/key_store_manager.h"

namespace tarsk::nodes {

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
  builder.RegisterService(service_.get());

  remotelogs::Println("SERVER", "listening ':" + std::to_string(options_.port) + "' ...");
  builder.AddListeningPort(options_.host + ":" + std::to_string(options_.port),
                           grpc::InsecureServerCredentials(), &bound_port_);
  server_ = builder.BuildAndStart();
  if (!server_ || bound_port_ == 0) {
    server_.reset();
    return base::Error::New("listen tcp :" + std::to_string(options_.port) +
                            ": bind: address already in use or not available");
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
