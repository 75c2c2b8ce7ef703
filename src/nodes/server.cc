#include "nodes/server.h"

#include <arpa/inet.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>

#include "iputils/iputils.h"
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
  stores::KeyStoreManagerOptions store_options{
      .dir = options_.data_dir,
      .registry = options_.registry,
      .workers = options_.store_workers,
      .shard_options = options_.shard_options,
      .shard_factory = options_.shard_factory,
      .metrics = options_.metrics,
  };
  if (options_.queue_capacity > 0) store_options.queue_capacity = options_.queue_capacity;
  if (options_.queue_capacity_bytes > 0) {
    store_options.queue_capacity_bytes = options_.queue_capacity_bytes;
  }
  store_ = std::make_unique<stores::KeyStoreManager>(std::move(store_options));
  if (base::Error err = store_->Open(); !err.ok()) return err;

  service_ = std::make_unique<services::IndexService>(store_.get(), options_.registry,
                                                      options_.metrics);
  // Process-wide switches of the library, read when a server is built.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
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
                            iputils::BindFailure(options_.host, options_.port));
  }
  SetServing(true);
  return {};
}

void Server::SetServing(bool serving) {
  if (!server_) return;
  if (grpc::HealthCheckServiceInterface* health = server_->GetHealthCheckService()) {
    // "" stands for the server as a whole; the service name for the index alone.
    health->SetServingStatus(serving);
    health->SetServingStatus("index.IndexService", serving);
  }
}

void Server::Wait() {
  if (server_) server_->Wait();
}

void Server::Shutdown() {
  if (!server_) return;
  SetServing(false);
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

void Server::Drain() {
  // Every write a caller was told was taken is in the queue once the calls
  // have ended; none can join it after.
  Shutdown();
  if (store_) store_->Drain(options_.drain_bound);
}

}  // namespace tarsk::nodes
