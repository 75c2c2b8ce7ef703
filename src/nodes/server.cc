#include "nodes/server.h"

#include <arpa/inet.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <thread>

#include "absl/synchronization/notification.h"
#include "acceptor/acceptor.h"
#include "guard/client_verifier.h"
#include "guard/guard.h"
#include "guard/served_tls.h"
#include "iputils/iputils.h"
#include "nodestatus/manager.h"
#include "remotelogs/remotelogs.h"
#include "services/index_service.h"
#include "stores/key_store_manager.h"

namespace tarsk::nodes {

namespace {

// gRPC's own TLS, watching what `served` hands on every `refresh`.
std::shared_ptr<grpc::ServerCredentials> TlsCredentials(const guard::ServedTls& served,
                                                        bool client_certificates,
                                                        absl::Duration refresh) {
  namespace tls_api = grpc::experimental;
  const auto seconds = static_cast<unsigned>(std::max<int64_t>(absl::ToInt64Seconds(refresh), 1));
  auto files = std::make_shared<tls_api::FileWatcherCertificateProvider>(
      served.identity_path(), served.identity_path(), served.client_ca_path(), seconds);
  tls_api::TlsServerCredentialsOptions options(files);
  options.watch_identity_key_cert_pairs();
  if (client_certificates) {
    options.watch_root_certs();
    options.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    // A client certificate acting as a CA would vouch for identities of its
    // own making.
    options.set_certificate_verifier(guard::ClientChainVerifier());
  } else {
    options.set_cert_request_type(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  }
  return tls_api::TlsServerCredentials(options);
}

// One line for the operator on what guards the port; nothing for the
// defaults, whose behaviour is the plain one.
std::string SecuritySummary(const guard::Settings& s) {
  std::string out;
  auto add = [&](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
  if (s.tls.on()) add(s.tls.client_certificates() ? "tls with client certificates" : "tls");
  if (s.bind_node_ids) add("node ids bound to certificates");
  if (!s.allow.empty()) {
    add("an allow-list of " + std::to_string(s.allow.size()) +
        (s.allow.size() == 1 ? " address range" : " address ranges"));
  }
  if (s.own_address_only) add("own address registration only");
  if (s.calls_per_second_per_address > 0) {
    add(std::to_string(s.calls_per_second_per_address) + " calls/s per address");
  }
  return out;
}

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {}

const base::Error& ServerStopping() {
  static const base::Error* const kError =
      new base::Error(base::Error::New("the node is stopping"));
  return *kError;
}

Server::~Server() {
  Shutdown();
  if (shutdown_thread_.joinable()) shutdown_thread_.join();
}

base::Error Server::Listen() {
  if (base::Error err = Start(); !err.ok()) return err;
  Wait();
  return {};
}

base::Error Server::Start() {
  // A stop that comes while the server starts waits for this lock, so that
  // it drains what the server took; the server never starts serving once a
  // stop has begun.
  absl::MutexLock lock(&mu_);
  const auto stopping = [] {
    return base::Error::WithCause("the node is stopping", ServerStopping());
  };
  if (stopping_.load()) return stopping();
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
  // Opening the shards may take long; a stop may have come meanwhile.
  if (stopping_.load()) return stopping();

  if (options_.security.Guarded()) {
    guard_ = std::make_unique<guard::Guard>(guard::Guard::Options{
        .settings = options_.security, .metrics = options_.metrics, .now = options_.guard_clock});
  }
  const guard::Limits& limits = options_.security.limits;
  service_ = std::make_unique<services::IndexService>(store_.get(), options_.registry,
                                                      options_.metrics, guard_.get(),
                                                      limits.max_message_bytes());
  // Process-wide switches of the library, read when a server is built.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  const int max_message = static_cast<int>(limits.max_message_bytes());
  builder.SetMaxReceiveMessageSize(max_message);
  builder.SetMaxSendMessageSize(max_message);
  // What a connection may hold before any call of it is decoded: the
  // service inflates compressed requests itself, within the size limit.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             static_cast<int>(absl::ToInt64Milliseconds(limits.handshake)));
  if (limits.idle > absl::ZeroDuration()) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                               static_cast<int>(absl::ToInt64Milliseconds(limits.idle)));
  }
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS,
                             static_cast<int>(limits.streams_per_connection));
  grpc::ResourceQuota quota("tarsk-index");
  quota.Resize(static_cast<size_t>(limits.memory_mib) << 20);
  builder.SetResourceQuota(quota);
  builder.RegisterService(service_.get());

  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (const guard::TlsSettings& tls = options_.security.tls; tls.on()) {
    // The files are read again on two turns in a row, ours and gRPC's: each
    // takes half the time a rotation may take to reach new connections.
    const absl::Duration turn =
        std::max(absl::Seconds(options_.tls_refresh_seconds) / 2, absl::Seconds(1));
    auto served = guard::ServedTls::Start({.files = tls, .interval = turn});
    if (!served.ok()) return served.error();
    served_tls_ = std::move(*served);
    credentials = TlsCredentials(*served_tls_, tls.client_certificates(), turn);
  }
  if (const std::string summary = SecuritySummary(options_.security); !summary.empty()) {
    remotelogs::Println("SERVER", "security: " + summary);
  }
  remotelogs::Println("SERVER", "listening ':" + std::to_string(options_.port) + "' ...");
  // The node accepts connections itself and hands gRPC only those it admits.
  auto acceptor = acceptor::Acceptor::Listen({
      .host = options_.host,
      .port = options_.port,
      .allow = options_.security.allow,
      .max_connections = limits.max_connections,
      .connections_per_address = limits.connections_per_address,
      .ipv6_prefix_length = limits.ipv6_prefix_length,
      .metrics = options_.metrics,
      .log = nullptr,
  });
  if (!acceptor.ok()) {
    return base::Error::New("listen tcp :" + std::to_string(options_.port) + ": " +
                            acceptor.error().message());
  }
  acceptor_ = std::move(*acceptor);
  handoff_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, credentials);
  server_ = builder.BuildAndStart();
  if (!server_) {
    acceptor_.reset();
    return base::Error::New("listen tcp :" + std::to_string(options_.port) +
                            ": the gRPC server could not be built");
  }
  bound_port_ = acceptor_->port();
  acceptor_->Start([handoff = handoff_.get()](int fd, int listen_fd) {
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters connection;
    connection.listener_fd = listen_fd;
    connection.fd = fd;
    handoff->HandleNewConnection(&connection);
  });
  SetServingLocked(true);
  return {};
}

void Server::SetServing(bool serving) {
  // While the server starts it is not serving yet, and says so.
  if (!mu_.TryLock()) return;
  SetServingLocked(serving);
  mu_.Unlock();
}

void Server::SetServingLocked(bool serving) {
  if (!server_) return;
  if (grpc::HealthCheckServiceInterface* health = server_->GetHealthCheckService()) {
    // "" stands for the server as a whole; the service name for the index alone.
    health->SetServingStatus(serving);
    health->SetServingStatus("index.IndexService", serving);
  }
}

void Server::Wait() {
  grpc::Server* server = nullptr;
  {
    absl::MutexLock lock(&mu_);
    server = server_.get();
  }
  if (server != nullptr) server->Wait();
}

void Server::Shutdown() {
  stopping_.store(true);
  absl::MutexLock lock(&mu_);
  ShutdownLocked();
}

void Server::ShutdownLocked() {
  if (acceptor_) acceptor_->Stop();
  if (!server_ || shut_down_) return;
  shut_down_ = true;
  SetServingLocked(false);
  // Calls under way get a second, then are cancelled; but a call whose store
  // has not answered (a shared store cut off) holds the shutdown until it
  // does. A stop waits for that within a bound: what callers were told was
  // taken is in the queue already, and the process ends after the drain.
  grpc::Server* server = server_.get();
  auto done = std::make_shared<absl::Notification>();
  shutdown_thread_ = std::thread([server, done] {
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    done->Notify();
  });
  if (!done->WaitForNotificationWithTimeout(options_.shutdown_bound)) {
    remotelogs::Println("SERVER", "calls still under way after " +
                                      absl::FormatDuration(options_.shutdown_bound) +
                                      "; stopping without waiting for them");
  }
}

void Server::Drain() {
  stopping_.store(true);
  absl::MutexLock lock(&mu_);
  // Every write a caller was told was taken is in the queue once the calls
  // have ended; none can join it after.
  ShutdownLocked();
  if (store_) store_->Drain(options_.drain_bound);
}

}  // namespace tarsk::nodes
