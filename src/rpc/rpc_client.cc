/*
 * Carries control-plane calls over a list of gRPC channels. A stub method passes its method path
 * to Invoke, which picks a channel under the lock, makes the blocking call without it and counts
 * the outcome. The configuration and the channel list share one mutex and are replaced together,
 * while readers keep shared pointers to what they took. A caller takes a context from Context()
 * first, then makes one call with it. SharedRPC builds the one client of the process on demand.
 */
#include "rpc/rpc_client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "conlog/conlog.h"
#include "metrics/metrics.h"
#include "pb/service_index_node.pb.h"
#include "pb/service_node_log.pb.h"
#include "pb/service_node_value.pb.h"
#include "pb/service_ping.pb.h"
#include "rpc/endpoint.h"
#include "rpc/rpc_utils.h"
#include "rpc/token.h"

namespace tarsk::rpc {
namespace {

constexpr int kMaxMessageBytes = 512 * 1024 * 1024;
constexpr int kKeepaliveTimeMs = 30 * 1000;

std::shared_ptr<grpc::ChannelCredentials> Credentials(const Endpoint& endpoint) {
  // Default SSL options verify the server against the system trust roots and the
  // endpoint's host name.
  return endpoint.tls ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                      : grpc::InsecureChannelCredentials();
}

ConnState StateOf(grpc::Channel* channel) {
  if (channel == nullptr) return ConnState::kShutdown;  // closed
  // Asking for the state must not dial: with true, an idle channel would start connecting whenever
  // ConnStates or pickConn looks at it.
  switch (channel->GetState(/*try_to_connect=*/false)) {
    case GRPC_CHANNEL_IDLE:
      return ConnState::kIdle;
    case GRPC_CHANNEL_CONNECTING:
      return ConnState::kConnecting;
    case GRPC_CHANNEL_READY:
      return ConnState::kReady;
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return ConnState::kTransientFailure;
    case GRPC_CHANNEL_SHUTDOWN:
      return ConnState::kShutdown;
  }
  return ConnState::kShutdown;
}

base::Error FromStatus(const grpc::Status& status) {
  return StatusError(static_cast<int>(status.error_code()), status.error_message());
}

base::Error CallOn(grpc::Channel* channel, grpc::ClientContext* context, const std::string& method,
                   const google::protobuf::Message& request, google::protobuf::Message* reply) {
  // The generic form of what generated stubs do; the path picks the method.
  grpc::internal::RpcMethod rpc_method(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
  // Blocks until the status is in, so the path pointer held by rpc_method and the request and
  // reply references stay valid throughout.
  return FromStatus(
      grpc::internal::BlockingUnaryCall<google::protobuf::Message, google::protobuf::Message>(
          channel, rpc_method, context, request, reply));
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<grpc::ClientContext> ContextFor(const configs::APIConfig& config) {
  auto context = std::make_unique<grpc::ClientContext>();
  base::Result<std::string> token = MakeToken(config.Secret, config.NodeId, UnixNow());
  // Both metadata entries are added or neither: a failed token returns before the first
  // AddMetadata.
  if (!token.ok()) {
    conlog::Println("ERROR", token.error().message());
    return context;
  }
  // gRPC carries metadata keys in lower case only.
  context->AddMetadata("nodeid", config.NodeId);
  context->AddMetadata("token", *token);
  return context;
}

}  // namespace

base::Error RPCClient::IndexNodeStub::FindCurrentIndexNodeConfig(
    grpc::ClientContext* context, const pb::FindCurrentIndexNodeConfigRequest& request,
    pb::FindCurrentIndexNodeConfigResponse* reply) {
  return client_->Invoke(context, kMethodFindCurrentIndexNodeConfig, request, reply);
}

base::Error RPCClient::IndexNodeStub::UpdateIndexNodeStatus(
    grpc::ClientContext* context, const pb::UpdateIndexNodeStatusRequest& request,
    pb::RPCSuccess* reply) {
  return client_->Invoke(context, kMethodUpdateIndexNodeStatus, request, reply);
}

base::Error RPCClient::NodeValueStub::CreateNodeValue(grpc::ClientContext* context,
                                                      const pb::CreateNodeValueRequest& request,
                                                      pb::RPCSuccess* reply) {
  return client_->Invoke(context, kMethodCreateNodeValue, request, reply);
}

base::Error RPCClient::NodeLogStub::CreateNodeLogs(grpc::ClientContext* context,
                                                   const pb::CreateNodeLogsRequest& request,
                                                   pb::CreateNodeLogsResponse* reply) {
  return client_->Invoke(context, kMethodCreateNodeLogs, request, reply);
}

RPCClient::RPCClient(configs::APIConfig config)
    : config_(std::make_shared<const configs::APIConfig>(std::move(config))) {}

RPCClient::~RPCClient() = default;

base::Result<std::unique_ptr<RPCClient>> RPCClient::New(configs::APIConfig config) {
  // Connections come first: a bad endpoint returns before a client exists, and config is still
  // whole because it is moved only afterwards.
  auto conns = BuildConns(config);
  if (!conns.ok()) return conns.error();
  std::unique_ptr<RPCClient> client(new RPCClient(std::move(config)));
  {
    absl::MutexLock lock(&client->mu_);
    client->conns_ = std::move(*conns);
  }
  return client;
}

base::Result<std::vector<std::shared_ptr<grpc::Channel>>> RPCClient::BuildConns(
    const configs::APIConfig& config) {
  std::vector<std::shared_ptr<grpc::Channel>> conns;
  for (const std::string& url : config.RPCEndpoints) {
    base::Result<Endpoint> endpoint = ParseEndpoint(url);
    // One bad URL fails the whole list, even if the others parse; the channels built so far are
    // released on return.
    if (!endpoint.ok()) return endpoint.error();
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(kMaxMessageBytes);
    args.SetMaxSendMessageSize(kMaxMessageBytes);
    args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    // Channels start idle: nothing is dialled before the first call.
    conns.push_back(grpc::CreateCustomChannel(endpoint->target, Credentials(*endpoint), args));
  }
  if (conns.empty()) return base::Error::New("[RPC]no available endpoints");
  return conns;
}

// Hands out a shared pointer, so a caller keeps a consistent configuration even if UpdateConfig
// swaps in another meanwhile.
std::shared_ptr<const configs::APIConfig> RPCClient::config() const {
  absl::MutexLock lock(&mu_);
  return config_;
}

std::unique_ptr<grpc::ClientContext> RPCClient::Context() const { return ContextFor(*config()); }

// Returns a reference of its own, so the channel outlives a Close or UpdateConfig during the call.
// The result is nullptr for an empty list and also for a closed entry: with one closed entry
// ChooseConn gives 0 and conns_[0] is nullptr.
std::shared_ptr<grpc::Channel> RPCClient::pickConn() {
  absl::MutexLock lock(&mu_);
  std::vector<ConnState> states;
  states.reserve(conns_.size());
  for (const auto& conn : conns_) states.push_back(StateOf(conn.get()));
  std::optional<size_t> chosen = ChooseConn(states);
  if (!chosen) return nullptr;
  return conns_[*chosen];
}

namespace {

// Control-plane calls by method and outcome, in the process's registry.
void CountCall(const std::string& method, bool ok) {
  struct Series {
    metrics::Counter* ok;
    metrics::Counter* error;
  };
  // Built on the first call, which C++ guarantees to happen once even with several threads. Never
  // freed, so calls still running at process exit find the table.
  static const auto* series = [] {
    auto* table = new std::map<std::string, Series, std::less<>>();
    for (const char* path : {kMethodFindCurrentIndexNodeConfig, kMethodUpdateIndexNodeStatus,
                             kMethodCreateNodeValue, kMethodCreateNodeLogs, kMethodPing}) {
      // Keeps what follows the last slash as the label: "/pb.PingService/ping" gives "ping". The
      // table key below stays the full path, as Invoke passes it.
      const std::string name = std::string(path).substr(std::string(path).rfind('/') + 1);
      auto get = [&](const char* outcome) {
        return &metrics::Default().GetCounter("tarsk_index_control_plane_calls_total",
                                              "Calls to the control plane by method and outcome",
                                              {{"method", name}, {"outcome", outcome}});
      };
      (*table)[path] = Series{get("ok"), get("error")};
    }
    return table;
  }();
  // A method path outside the table is left uncounted.
  if (auto it = series->find(method); it != series->end()) {
    (ok ? it->second.ok : it->second.error)->Inc();
  }
}

}  // namespace

base::Error RPCClient::Invoke(grpc::ClientContext* context, const std::string& method,
                              const google::protobuf::Message& request,
                              google::protobuf::Message* reply) {
  std::shared_ptr<grpc::Channel> conn = pickConn();
  if (conn == nullptr) {
    CountCall(method, false);
    return base::Error::New("could not get available grpc connection");
  }
  // pickConn has released mu_ by now, so a slow call does not hold up other calls, Close or
  // UpdateConfig. conn keeps the channel alive until the reply.
  base::Error err = CallOn(conn.get(), context, method, request, reply);
  CountCall(method, err.ok());
  return err;
}

bool RPCClient::TestEndpoints(const std::vector<std::string>& endpoints) const {
  if (endpoints.empty()) return false;
  std::shared_ptr<const configs::APIConfig> config = this->config();
  // Written by several threads, hence atomic; a thread only ever sets it to true, so one answer is
  // enough.
  std::atomic<bool> ok{false};
  std::vector<std::thread> tasks;
  tasks.reserve(endpoints.size());
  for (const std::string& url : endpoints) {
    // ok and config are captured by reference, which holds because all threads are joined before
    // the function returns. Each thread makes its own context, as a ClientContext serves a single
    // call.
    tasks.emplace_back([&ok, &config, url] {
      base::Result<Endpoint> endpoint = ParseEndpoint(url);
      if (!endpoint.ok()) return;
      std::shared_ptr<grpc::Channel> conn =
          grpc::CreateChannel(endpoint->target, Credentials(*endpoint));
      pb::PingRequest request;
      pb::PingResponse reply;
      std::unique_ptr<grpc::ClientContext> context = ContextFor(*config);
      // Goes through CallOn and not Invoke, so the ping uses this thread's own channel and is not
      // counted.
      if (CallOn(conn.get(), context.get(), kMethodPing, request, &reply).ok()) ok = true;
    });
  }
  for (std::thread& task : tasks) task.join();
  return ok;
}

base::Error RPCClient::UpdateConfig(configs::APIConfig config) {
  absl::MutexLock lock(&mu_);
  // Builds the new list before touching any member, so an error leaves configuration and channels
  // as they were. The lock spans both assignments below, so the two change as one step.
  auto conns = BuildConns(config);
  if (!conns.ok()) return conns.error();
  config_ = std::make_shared<const configs::APIConfig>(std::move(config));
  conns_ = std::move(*conns);
  return base::Error();
}

void RPCClient::Close() {
  absl::MutexLock lock(&mu_);
  // Entries are reset in place, not removed: StateOf maps nullptr to kShutdown, and ConnStates
  // keeps its length. UpdateConfig can fill the list again.
  for (auto& conn : conns_) conn.reset();
}

std::vector<ConnState> RPCClient::ConnStates() const {
  absl::MutexLock lock(&mu_);
  std::vector<ConnState> states;
  states.reserve(conns_.size());
  for (const auto& conn : conns_) states.push_back(StateOf(conn.get()));
  return states;
}

base::Result<configs::IndexNodeConfig> FindCurrentIndexNodeConfig(RPCClient& client) {
  pb::FindCurrentIndexNodeConfigRequest request;
  pb::FindCurrentIndexNodeConfigResponse reply;
  std::unique_ptr<grpc::ClientContext> context = client.Context();
  if (base::Error err =
          client.IndexNodeRPC().FindCurrentIndexNodeConfig(context.get(), request, &reply);
      !err.ok()) {
    return err;
  }
  // A missing field reads as an empty string in protobuf, so a successful reply can still carry no
  // record.
  if (reply.configjson().empty()) return base::Error::New("invalid 'configJSON'");
  return configs::ParseIndexNodeConfig(reply.configjson());
}

namespace {
// Constant-initialized, so the mutex is usable even from constructors of other static objects,
// whatever their order.
ABSL_CONST_INIT absl::Mutex shared_mu(absl::kConstInit);
RPCClient* shared ABSL_GUARDED_BY(shared_mu) = nullptr;
}  // namespace

base::Result<RPCClient*> SharedRPC() {
  // Held during loading too: threads that arrive together wait, and the later ones find the client
  // the first one built, if it succeeded.
  absl::MutexLock lock(&shared_mu);
  if (shared != nullptr) return shared;
  base::Result<configs::APIConfig> config = configs::LoadAPIConfig(configs::ConfigDir());
  if (!config.ok()) return config.error();
  base::Result<std::unique_ptr<RPCClient>> client = RPCClient::New(std::move(*config));
  if (!client.ok()) return client.error();
  // Kept until the process ends: background tasks may still be calling at exit.
  shared = client->release();
  return shared;
}

}  // namespace tarsk::rpc
